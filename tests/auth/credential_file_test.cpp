#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "auth/credential_file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace heron {
namespace {

using test::read_file;
using test::TempHome;
using test::write_file;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class UmaskZero {
 public:
  UmaskZero() : old_(::umask(0)) {}
  ~UmaskZero() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(CredentialFile, PathIsBuiltFromHome) {
  TempHome home;
  EXPECT_EQ(auth_file_path(), home.auth_json());
}

TEST(CredentialFile, SaveWritesCompactJsonWithOwnerOnlyModeUnderAPermissiveUmask) {
  TempHome home;
  UmaskZero umask0;
  ASSERT_TRUE(save_stored_auth({"a1", "r1", "me@example.com"}));
  EXPECT_EQ(read_file(home.auth_json()), R"({"access_token":"a1","refresh_token":"r1","email":"me@example.com"})");
  EXPECT_EQ(mode_of(home.auth_json()), 0600u);
  EXPECT_FALSE(std::filesystem::exists(home.auth_json().replace_extension("tmp")));
}

TEST(CredentialFile, AwkwardStringsSurviveSaveAndLoadByteForByte) {
  TempHome home;
  StoredAuth awkward{"tok\"en\\with\"quotes", "line\nbreak\ttab\x01", "Zoë \xF0\x9F\x98\x80 <a@b.c>"};
  ASSERT_TRUE(save_stored_auth(awkward));
  std::string bytes = read_file(home.auth_json());
  EXPECT_NE(bytes.find("Zo\xC3\xAB \xF0\x9F\x98\x80"), std::string::npos) << "non-ASCII is written as UTF-8";
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  EXPECT_EQ(load_stored_auth(), awkward);
}

TEST(CredentialFile, StaleTempFileWithWideModeDoesNotDisturbTheNextSave) {
  TempHome home;
  auto tmp = home.auth_json().replace_extension("tmp");
  write_file(tmp, "garbage from an earlier failed save that is longer than the record");
  ::chmod(tmp.c_str(), 0666);
  ASSERT_TRUE(save_stored_auth({"a", "r", "e"}));
  EXPECT_EQ(load_stored_auth(), (StoredAuth{"a", "r", "e"}));
  EXPECT_EQ(mode_of(home.auth_json()), 0600u);
}

TEST(CredentialFile, ConcurrentSavesAlwaysLeaveOneCompleteRecord) {
  TempHome home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(save_stored_auth({"a" + tag, "r" + tag, "e" + tag}));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto loaded = load_stored_auth();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->access_token.substr(1), loaded->refresh_token.substr(1));
}

// A crash at any moment of a save leaves the previous record or the new one, never less, and what a
// killed save leaves behind (auth.tmp) stops neither the next save nor a load.
TEST(CredentialFile, SavesKilledAtRandomMomentsNeverTearTheFile) {
  TempHome home;
  const StoredAuth a{"access-a", "refresh-a", "a@example.com"};
  const StoredAuth b{"access-b-which-is-longer", "refresh-b-which-is-longer", "b.longer@example.com"};
  ASSERT_TRUE(save_stored_auth(a));
  const auto tmp = home.auth_json().replace_extension("tmp");
  auto content = [&] {
    std::error_code ec;
    return std::filesystem::exists(home.auth_json(), ec) ? "\"" + read_file(home.auth_json()) + "\"" : "(no file)";
  };

  const auto seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 15000);
  std::set<std::string> seen;
  int leftovers = 0;
  for (int round = 0; round < 200; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (bool first = true;; first = !first) {
        if (!save_stored_auth(first ? b : a)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the saving process ended by itself, a save failed";
    leftovers += std::filesystem::exists(tmp);
    const auto loaded = load_stored_auth();
    ASSERT_TRUE(loaded == a || loaded == b) << "round " << round << " (seed " << seed << "): auth.json is " << content();
    seen.insert(loaded->access_token);
  }
  EXPECT_EQ(seen.size(), 2u) << "the killed process never completed a save";
  EXPECT_GT(leftovers, 0) << "no kill landed inside a save";
  ASSERT_TRUE(save_stored_auth(a));
  EXPECT_EQ(load_stored_auth(), a);
}

TEST(CredentialFile, ReadingIsStrict) {
  struct Case {
    const char* content;
    bool loads;
  } cases[] = {
      {R"({"email":"e","extra":[1,{"x":null}],"refresh_token":"r","access_token":"a"})", true},
      {R"(  {"access_token":"a","refresh_token":"r","email":""} )", true},
      {R"({"access_token":"a","refresh_token":"r"})", false},
      {R"({"access_token":null,"refresh_token":"r","email":"e"})", false},
      {R"({"access_token":1,"refresh_token":"r","email":"e"})", false},
      {R"({"access_token":"a","refresh_token":"r","email":"e","email":"f"})", false},
      {R"({"access_token":"a","refresh_token":"r","email":"e"}{})", false},
      {R"({"access_token":"a","refresh_token":"r","email":"e"} x)", false},
      {R"({"access_token":"a","refresh_token":"r","email":"\xff"})", false},
      {R"(["a","r","e"])", false},
      {"", false},
      {R"({"access_token":"a","refresh_token":"r","em)", false},
  };
  for (const auto& c : cases) {
    TempHome home;
    write_file(home.auth_json(), c.content);
    EXPECT_EQ(load_stored_auth().has_value(), c.loads) << c.content;
    EXPECT_TRUE(std::filesystem::exists(home.auth_json())) << "an invalid file stays on disk";
  }
}

TEST(CredentialFile, NoHomeMeansNoPathNoLoadAndASaveError) {
  TempHome home;
  ::unsetenv("HOME");
  EXPECT_FALSE(auth_file_path());
  EXPECT_FALSE(load_stored_auth());
  auto saved = save_stored_auth({"a", "r", "e"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "no home dir");
  clear_stored_auth();
}

TEST(CredentialFile, SaveFailureReportsTheOsTextAndKeepsThePreviousFile) {
  TempHome home;
  ASSERT_TRUE(save_stored_auth({"old", "r", "e"}));
  // A folder in the temporary file's place makes the open fail, even for root.
  std::filesystem::create_directories(home.auth_json().replace_extension("tmp"));
  auto saved = save_stored_auth({"new", "r", "e"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Is a directory");
  EXPECT_EQ(load_stored_auth()->access_token, "old");
}

TEST(CredentialFile, ClearRemovesTheFileAndIsSilentWhenThereIsNone) {
  TempHome home;
  test::LogCapture logs;
  clear_stored_auth();
  ASSERT_TRUE(save_stored_auth({"a", "r", "e"}));
  clear_stored_auth();
  EXPECT_FALSE(std::filesystem::exists(home.auth_json()));
  EXPECT_TRUE(logs.lines().empty());
}

// A save that was cut short (a crash, a full disk) leaves auth.tmp holding the tokens: signing out
// removes it too, with or without the credential file beside it.
TEST(CredentialFile, ClearAlsoRemovesATempFileLeftByAnInterruptedSave) {
  for (bool with_file : {true, false}) {
    SCOPED_TRACE(with_file ? "auth.json and auth.tmp" : "auth.tmp alone");
    TempHome home;
    const auto tmp = home.auth_json().replace_extension("tmp");
    if (with_file) {
      ASSERT_TRUE(save_stored_auth({"a", "r", "e"}));
    }
    write_file(tmp, R"({"access_token":"a2","refresh_token":"r2","email":"e"})");
    clear_stored_auth();
    EXPECT_FALSE(std::filesystem::exists(home.auth_json()));
    EXPECT_FALSE(std::filesystem::exists(tmp)) << "the tokens stayed behind in auth.tmp";
  }
}

TEST(CredentialFile, FailedRemovalIsLoggedWithTargetAuth) {
  TempHome home;
  test::LogCapture logs;
  // A folder where the file should be: it exists, but unlink cannot remove it.
  std::filesystem::create_directories(home.auth_json());
  clear_stored_auth();
  auto lines = logs.matching("clear_keyring.remove_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN heron_receiver_lib::auth: clear_keyring.remove_failed target=\"auth\" error=\""),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace heron
