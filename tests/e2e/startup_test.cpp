// Start-up, window and single instance of the real receiver under Xvfb. Each test gets its own X
// display and HOME; the relay points at a closed port, so nothing leaves the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "auth/credential_file.hpp"
#include "lib/atomic_file.hpp"
#include "lib/config.hpp"
#include "support/devserver.hpp"
#include "support/receiver_process.hpp"
#include "support/temp_home.hpp"
#include "support/tls_certs.hpp"
#include "support/x11_window.hpp"
#include "support/xvfb.hpp"

namespace heron::test {
namespace {

constexpr char kWindowTitle[] = "Sign in";

class ReceiverStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (foreign_receiver_running()) GTEST_SKIP() << "a receiver already runs for this user; not disturbing it";
  }

  std::map<std::string, std::string> env() const {
    auto e = receiver_env(x_.display(), home_.path().string());
    e["HERON_RELAY_WS"] = "ws://127.0.0.1:1/ws";
    e["HERON_API_BASE"] = "http://127.0.0.1:1";
    return e;
  }

  void store_credentials(const std::string& email) const {
    write_file(home_.auth_json(), encode_stored_auth(StoredAuth{"access-1", "refresh-1", email}));
    std::filesystem::permissions(home_.auth_json(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // Tokens the development server accepts, as a sign-in would have stored them.
  void store_credentials_of(const DevServer& dev) const {
    store_desktop_sign_in(dev, home_, "demo@heron.example", "heron-demo");
  }

  unsigned long window() const { return visible_window(x_.display(), kWindowTitle); }

  Xvfb x_;
  TempHome home_;
};

// Index of the first line containing needle, or npos.
std::size_t line_of(const std::string& output, const std::string& needle) { return output.find(needle); }

TEST_F(ReceiverStartup, SignedOutShowsAndFocusesTheWindowAndCloseOnlyHidesIt) {
  ReceiverProcess r(env());
  ASSERT_TRUE(r.wait_for("heron.ready signed_in=false")) << r.output();
  EXPECT_EQ(r.count("auth.loaded_from_keyring"), 0u);
  EXPECT_EQ(r.count("tray.ready user=\"Heron — signed out\" status=\"Status: Idle\""), 1u) << r.output();

  unsigned long w = 0;
  ASSERT_TRUE(eventually([&] { return (w = window()) != 0; })) << "the sign-in window never became visible";
  EXPECT_TRUE(eventually([&] { return focused_window(x_.display()) == w; })) << "the window did not get the focus";

  ASSERT_TRUE(request_window_close(x_.display(), w));
  EXPECT_TRUE(eventually([&] { return window() == 0; })) << "closing did not hide the window";
  EXPECT_TRUE(eventually([&] { return child_pids(r.pid()).empty(); })) << "the hidden window's process did not end";
  // Still running: the end of the session (SIGTERM) ends it cleanly.
  EXPECT_EQ(r.terminate(), std::optional<int>(0)) << r.output();
}

TEST_F(ReceiverStartup, AServerChosenOnTheCommandLineIsCheckedRememberedAndUsed) {
  TlsCerts certs;
  DevServer dev;
  DevServer secure(certs.devserver_args());
  auto e = receiver_env(x_.display(), home_.path().string());
  e["XDG_CONFIG_HOME"] = (home_.path() / "config").string();
  const auto saved = home_.path() / "config/heron-receiver/server.json";
  auto choose = [&](std::vector<std::string> args) {
    ReceiverProcess r(e, args);
    return std::pair{r.wait_exit(), r.output()};
  };
  struct Refused {
    std::string name;
    std::vector<std::string> args;
    std::string says;
  };
  for (const auto& c : std::vector<Refused>{
           {"nothing there", {"--server", "http://127.0.0.1:1"}, "no Heron server"},
           {"plain http off this machine", {"--server", "http://192.0.2.1:8787"}, "plain http only to this computer"},
           {"a certificate nobody vouches for", {"--server", secure.http_url()}, "no Heron server"},
           {"an authority that is no certificate", {"--server", secure.http_url(), "--ca", saved.string()}, "no PEM"},
       }) {
    auto [code, out] = choose(c.args);
    EXPECT_EQ(code, std::optional<int>(1)) << c.name << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.name << ": " << out;
    EXPECT_FALSE(std::filesystem::exists(saved)) << c.name;
  }

  // Over TLS with the authority given: remembered with a copy of the authority.
  auto [tls_code, tls_out] = choose({"--server", secure.http_url(), "--ca", certs.ca_cert().string()});
  ASSERT_EQ(tls_code, std::optional<int>(0)) << tls_out;
  auto choice = decode_server_choice(*read_whole_file(saved));
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->relay_ws_url, secure.ws_url());
  EXPECT_EQ(*read_whole_file(choice->extra_ca), certs.ca_pem());

  // A receiver running on that choice starts again, in place, when another server is chosen; the
  // sign-in stored for the old server goes.
  store_credentials("ann@example.com");
  ReceiverProcess running(e);
  ASSERT_TRUE(running.wait_for("heron.ready")) << running.output();
  EXPECT_NE(running.output().find("relay_ws_url: \"" + secure.ws_url()), std::string::npos) << running.output();
  auto [code, out] = choose({"--server", dev.http_url()});
  ASSERT_EQ(code, std::optional<int>(0)) << out;
  EXPECT_NE(out.find("starts again"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(home_.auth_json())) << "a sign-in for another server was kept";
  EXPECT_TRUE(running.wait_for("heron.server_changed, starting again")) << running.output();
  EXPECT_TRUE(running.wait_for("relay_ws_url: \"" + dev.ws_url())) << running.output();
  EXPECT_TRUE(running.wait_for("heron.ready", 2)) << running.output();
  EXPECT_EQ(running.terminate(), std::optional<int>(0)) << running.output();

  // Choosing the same server again keeps the sign-in, and the receiver connects with it.
  store_credentials_of(dev);
  ASSERT_EQ(choose({"--server", dev.http_url()}).first, std::optional<int>(0));
  EXPECT_TRUE(std::filesystem::exists(home_.auth_json())) << "choosing the same server again signed the user out";
  ReceiverProcess r(e);
  EXPECT_TRUE(dev.wait_for_desktops("dev")) << r.output();
}

TEST_F(ReceiverStartup, StoredCredentialsKeepTheWindowHidden) {
  store_credentials("Ann.Example@example.com");
  ReceiverProcess r(env());
  ASSERT_TRUE(r.wait_for("heron.ready signed_in=true")) << r.output();
  const std::string out = r.output();
  auto loaded = line_of(out, "auth.loaded_from_keyring email=\"Ann.Example@example.com\"");
  ASSERT_NE(loaded, std::string::npos) << out;
  EXPECT_LT(loaded, line_of(out, "tray.ready")) << "credentials must be loaded before the shell starts";
  EXPECT_NE(line_of(out, "tray.ready user=\"Heron — Ann.Example@example.com\""), std::string::npos) << out;
  EXPECT_EQ(window(), 0u) << "a signed-in receiver showed its window";
  // The web engine is not loaded while the window has never been shown.
  EXPECT_EQ(r.count("qt.webenginecontext"), 0u);
  // The test's WAYLAND_DISPLAY is empty: like the injector, Qt runs on X11 without trying Wayland.
  const auto mapped = read_whole_file("/proc/" + std::to_string(r.pid()) + "/maps");
  // The receiver is not dumpable: only root reads its memory map.
  if (!mapped && ::geteuid() != 0) GTEST_SKIP() << "reading the receiver's memory map needs root: " << mapped.error();
  ASSERT_TRUE(mapped) << mapped.error();
  EXPECT_EQ(mapped->find("libQt6WaylandClient"), std::string::npos) << "Qt tried the Wayland platform first";
}

TEST_F(ReceiverStartup, SecondLaunchShowsTheWindowAndExitsZero) {
  store_credentials("ann@example.com");
  ReceiverProcess first(env());
  ASSERT_TRUE(first.wait_for("heron.ready signed_in=true")) << first.output();
  ASSERT_EQ(window(), 0u);

  ReceiverProcess second(env());
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), std::optional<int>(0)) << second.output();
  EXPECT_EQ(second.count("tray.ready"), 0u) << "the second launch built a tray of its own";
  EXPECT_TRUE(first.wait_for("single_instance.second_launch")) << first.output();

  unsigned long w = 0;
  ASSERT_TRUE(eventually([&] { return (w = window()) != 0; })) << "the second launch did not show the window";
  EXPECT_TRUE(eventually([&] { return focused_window(x_.display()) == w; }));
}

// A launch from the desktop's menu starts a startup sequence (the busy cursor, the launching icon).
// A launch that shows no new window ends it itself: a signed-in start, and a launch to quit.
TEST_F(ReceiverStartup, ALaunchThatOpensNoWindowEndsItsStartupSequence) {
  store_credentials("ann@example.com");
  auto e = env();
  e["HERON_LOG"] = "debug";
  e["DESKTOP_STARTUP_ID"] = "menu-launch-1_TIME1234";
  ReceiverProcess first(e);
  ASSERT_TRUE(first.wait_for("heron.ready signed_in=true")) << first.output();
  EXPECT_TRUE(first.wait_for("activation.startup_ended id=\"menu-launch-1_TIME1234\"")) << first.output();

  e["DESKTOP_STARTUP_ID"] = "menu-quit_TIME1240";
  ReceiverProcess quit(e, {"--quit"});
  EXPECT_EQ(quit.wait_exit(), std::optional<int>(0)) << quit.output();
  EXPECT_EQ(first.wait_exit(), std::optional<int>(0)) << first.output();
  EXPECT_EQ(first.count("activation.startup_ended id=\"menu-quit_TIME1240\""), 1u) << first.output();
  EXPECT_EQ(first.count("activation.startup_ended"), 2u) << first.output();
}

// Both programs hold secrets (tokens, the typed password, dictated text): neither may leave a core
// file of its memory when it crashes.
TEST_F(ReceiverStartup, NeitherProgramWritesACoreFile) {
  ReceiverProcess r(env());  // signed out: the window is shown, its program started
  ASSERT_TRUE(r.wait_for("heron.ready signed_in=false")) << r.output();
  ASSERT_TRUE(eventually([&] { return window() != 0; })) << r.output();
  const auto windows = child_pids(r.pid());
  ASSERT_EQ(windows.size(), 1u);
  for (int pid : {static_cast<int>(r.pid()), static_cast<int>(windows[0])}) {
    SCOPED_TRACE(pid == r.pid() ? "the receiver" : "the window program");
    const auto limits = read_whole_file("/proc/" + std::to_string(pid) + "/limits");
    ASSERT_TRUE(limits) << limits.error();
    const auto at = limits->find("Max core file size");
    ASSERT_NE(at, std::string::npos) << *limits;
    std::istringstream line(limits->substr(at + std::strlen("Max core file size")));
    std::string soft, hard;
    line >> soft >> hard;
    EXPECT_EQ(soft, "0");
    EXPECT_EQ(hard, "0") << "the program could raise its own limit again";
  }
}

// The window lives in a process of its own; when that process dies, the receiver goes on and the
// next showing starts a new one.
TEST_F(ReceiverStartup, AWindowWhoseProcessDiedComesBackOnTheNextShowing) {
  store_credentials("ann@example.com");
  ReceiverProcess first(env());
  ASSERT_TRUE(first.wait_for("heron.ready signed_in=true")) << first.output();
  auto launch = [&] {
    ReceiverProcess second(env());
    EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), std::optional<int>(0)) << second.output();
  };
  launch();
  ASSERT_TRUE(eventually([&] { return window() != 0; })) << first.output();
  const auto windows = child_pids(first.pid());
  ASSERT_EQ(windows.size(), 1u);
  ASSERT_EQ(::kill(windows[0], SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return window() == 0; }));
  EXPECT_TRUE(first.wait_for("window.ended")) << first.output();

  launch();
  unsigned long w = 0;
  ASSERT_TRUE(eventually([&] { return (w = window()) != 0; })) << "the window did not come back\n" << first.output();
  EXPECT_TRUE(eventually([&] { return focused_window(x_.display()) == w; }));
  EXPECT_FALSE(first.ended()) << first.output();
}

// A receiver whose window program is missing (a broken install) says so where the user looks: in
// the log and in a message on screen, instead of showing nothing.
TEST_F(ReceiverStartup, WithoutItsWindowProgramTheReceiverSaysSo) {
  const auto alone = home_.path() / "bin";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(receiver_path(), alone / "heron-receiver");
  ChildProcess r((alone / "heron-receiver").string(), env());
  ASSERT_TRUE(r.wait_for("heron.ready signed_in=false")) << r.output();
  EXPECT_TRUE(r.wait_for("window.page_unavailable")) << r.output();
  EXPECT_TRUE(eventually([&] { return visible_window(x_.display(), "Heron Receiver") != 0; }))
      << "no message on screen\n" << r.output();
  EXPECT_EQ(window(), 0u);
  EXPECT_EQ(r.terminate(), std::optional<int>(0)) << r.output();
}

TEST_F(ReceiverStartup, StaleSocketFileIsReplacedByAnOwnerOnlySocket) {
  const std::string path = receiver_socket_path(home_.path());
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // What a crashed receiver leaves behind: a socket file nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    ::close(fd);
  }
  ASSERT_FALSE(listening_at(path));

  ReceiverProcess r(env());
  ASSERT_TRUE(r.wait_for("heron.ready")) << r.output();
  EXPECT_EQ(r.count("listen_failed"), 0u) << r.output();
  EXPECT_TRUE(listening_at(path)) << "the receiver does not listen on " << path;
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "others may connect to the socket";

  EXPECT_EQ(r.terminate(), std::optional<int>(0)) << r.output();
  EXPECT_FALSE(std::filesystem::exists(path)) << "the socket file outlived the receiver";
}

// A double click on the launcher: the launches race for the socket before any of them listens.
TEST_F(ReceiverStartup, LaunchesAtTheSameMomentLeaveOneReceiverWithOneRelayConnection) {
  DevServer dev;
  store_credentials_of(dev);
  auto e = env();
  e["HERON_RELAY_WS"] = dev.ws_url();
  e["HERON_API_BASE"] = dev.http_url();
  constexpr std::size_t kLaunches = 3;
  std::vector<std::unique_ptr<ReceiverProcess>> launches;
  for (std::size_t i = 0; i < kLaunches; ++i) launches.push_back(std::make_unique<ReceiverProcess>(e));

  auto ended = [&] {
    std::size_t n = 0;
    for (auto& l : launches) n += l->ended();
    return n;
  };
  ASSERT_TRUE(eventually([&] { return ended() == kLaunches - 1; })) << ended() << " of " << kLaunches << " launches ended";
  ReceiverProcess* receiver = nullptr;
  for (auto& l : launches) {
    if (!l->ended()) {
      receiver = l.get();
      continue;
    }
    EXPECT_EQ(l->wait_exit(), std::optional<int>(0)) << l->output();
    EXPECT_EQ(l->count("tray.ready"), 0u) << "a handed-over launch built a tray:\n" << l->output();
  }
  ASSERT_NE(receiver, nullptr);
  ASSERT_TRUE(receiver->wait_for("heron.ready signed_in=true")) << receiver->output();
  EXPECT_TRUE(receiver->wait_for("single_instance.second_launch", kLaunches - 1)) << receiver->output();
  EXPECT_TRUE(eventually([&] { return window() != 0; })) << "the launches that handed over did not show the window";
  ASSERT_TRUE(dev.wait_for_desktops("dev", 1)) << receiver->output();
  EXPECT_FALSE(dev.wait_for_desktops("dev", 2, std::chrono::seconds(3))) << "a second relay connection appeared";
  EXPECT_EQ(receiver->terminate(), std::optional<int>(0)) << receiver->output();
}

// A stopped process answers nothing, exactly like a receiver whose main thread is busy (the web
// engine's first load, a slow clipboard owner): the launch must still hand over and end.
TEST_F(ReceiverStartup, LaunchWhileTheReceiverIsBusyHandsOverAndTheWindowComesOnceItIsFree) {
  store_credentials("ann@example.com");
  ReceiverProcess first(env());
  ASSERT_TRUE(first.wait_for("heron.ready signed_in=true")) << first.output();
  ASSERT_EQ(window(), 0u);

  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  const auto frozen_at = std::chrono::steady_clock::now();
  std::optional<int> code;
  {
    ReceiverProcess second(env());
    code = second.wait_exit(std::chrono::seconds(20));
    std::this_thread::sleep_until(frozen_at + std::chrono::seconds(3));
    ::kill(first.pid(), SIGCONT);
    EXPECT_EQ(code, std::optional<int>(0)) << "the launch did not end while the receiver was busy:\n" << second.output();
    EXPECT_EQ(second.count("tray.ready"), 0u) << "the launch became a second receiver:\n" << second.output();
  }
  EXPECT_TRUE(first.wait_for("single_instance.second_launch")) << first.output();
  unsigned long w = 0;
  ASSERT_TRUE(eventually([&] { return (w = window()) != 0; })) << "the window did not come once the receiver was free";
  EXPECT_TRUE(eventually([&] { return focused_window(x_.display()) == w; }));
  EXPECT_EQ(first.count("single_instance.second_launch"), 1u) << first.output();
}

// Folder and file names are bytes: a launch from a folder, or with an argument, that is not UTF-8
// still brings the window forward.
TEST_F(ReceiverStartup, LaunchFromAFolderWhoseNameIsNotUtf8ShowsTheWindow) {
  store_credentials("ann@example.com");
  ReceiverProcess first(env());
  ASSERT_TRUE(first.wait_for("heron.ready signed_in=true")) << first.output();
  const auto folder = home_.path() / "caf\xe9 \xff";
  std::filesystem::create_directories(folder);

  ReceiverProcess second(env(), {"notes-\xfe.txt"}, folder.string());
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), std::optional<int>(0)) << second.output();
  EXPECT_TRUE(first.wait_for("single_instance.second_launch")) << first.output();
  EXPECT_TRUE(eventually([&] { return window() != 0; })) << "the window did not come forward:\n" << first.output();
}

// Something else already listens on the path (a receiver of ours that lost its lock file, say): the
// receiver runs without taking the path over, and leaves it alone when it ends.
TEST_F(ReceiverStartup, ALiveSocketIsNeitherReplacedNorRemoved) {
  const std::string path = receiver_socket_path(home_.path());
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 8), 0);
  struct Cleanup {
    int fd;
    std::string path;
    ~Cleanup() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } cleanup{fd, path};
  auto inode = [&] {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto ours = inode();

  ReceiverProcess r(env());
  ASSERT_TRUE(r.wait_for("heron.ready")) << r.output();
  EXPECT_EQ(r.count("single_instance.listen_failed"), 1u) << r.output();
  EXPECT_EQ(inode(), ours) << "the receiver replaced a live socket";
  EXPECT_EQ(r.terminate(), std::optional<int>(0)) << r.output();
  EXPECT_EQ(inode(), ours) << "the receiver removed a socket that was not its own";
}

// Another user of the machine: each user's receiver listens in that user's own runtime folder, so
// theirs starts beside ours with a socket of its own and takes their second launch, and ours keeps
// its socket throughout.
TEST_F(ReceiverStartup, AnotherUsersReceiverStartsBesideOursAndLeavesOurSocketAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a receiver as another user needs root";
  constexpr char kOtherUid[] = "65534";
  store_credentials("ann@example.com");
  ReceiverProcess ours(env());
  ASSERT_TRUE(ours.wait_for("heron.ready signed_in=true")) << ours.output();
  auto inode = [this] {
    struct stat st{};
    return ::lstat(receiver_socket_path(home_.path()).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto our_socket = inode();
  ASSERT_NE(our_socket, 0u);

  // Their own HOME (signed in too, so no window) and runtime folder.
  const auto other_home = home_.path() / "other";
  write_file(other_home / "Library" / "Application Support" / "heron-receiver" / "auth.json",
             encode_stored_auth(StoredAuth{"access-2", "refresh-2", "bob@example.com"}));
  auto other_env = env();
  for (const auto& [k, v] : receiver_env(x_.display(), other_home.string())) other_env[k] = v;
  ASSERT_EQ(run_command("chown -R " + std::string(kOtherUid) + ":" + kOtherUid + " '" + other_home.string() + "' && echo ok"), "ok");
  const std::vector<std::string> as_other{"--reuid=" + std::string(kOtherUid), "--regid=" + std::string(kOtherUid),
                                          "--clear-groups", receiver_path()};

  ChildProcess theirs("/usr/bin/setpriv", other_env, as_other);
  ASSERT_TRUE(theirs.wait_for("heron.ready signed_in=true")) << theirs.output();
  EXPECT_EQ(theirs.count("single_instance.listen_failed"), 0u) << theirs.output();
  {
    ChildProcess theirs_again("/usr/bin/setpriv", other_env, as_other);
    EXPECT_EQ(theirs_again.wait_exit(std::chrono::seconds(30)), std::optional<int>(0)) << theirs_again.output();
    EXPECT_EQ(theirs_again.count("tray.ready"), 0u) << "their second launch became another receiver";
  }
  EXPECT_TRUE(theirs.wait_for("single_instance.second_launch")) << theirs.output();
  EXPECT_EQ(theirs.terminate(), std::optional<int>(0)) << theirs.output();
  EXPECT_EQ(inode(), our_socket) << "another user's receiver replaced or removed our socket";

  ReceiverProcess second(env());
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), std::optional<int>(0)) << second.output();
  EXPECT_TRUE(ours.wait_for("single_instance.second_launch")) << ours.output();
}

// Another user of the machine (here `nobody`) listens first on the path that every user's receiver
// once shared: our receiver still takes its own second launches, since its socket is in this user's
// runtime folder, beside its lock.
TEST_F(ReceiverStartup, AnotherUserListeningOnTheSharedTmpPathCannotTakeOurSecondLaunches) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  const std::string shared = "/tmp/com.heron.receiver_si.sock";
  if (std::filesystem::exists(shared)) GTEST_SKIP() << shared << " exists; not touching it";
  const std::string listen_there = "import socket, time\n"
                                   "s = socket.socket(socket.AF_UNIX)\n"
                                   "s.bind('" + shared + "')\n"
                                   "s.listen(8)\n"
                                   "print('squatting', flush=True)\n"
                                   "time.sleep(600)\n";
  ChildProcess squatter("/usr/bin/setpriv", {},
                        {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", listen_there});
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{shared};
  ASSERT_TRUE(squatter.wait_for("squatting")) << squatter.output();

  store_credentials("ann@example.com");
  ReceiverProcess first(env());
  ASSERT_TRUE(first.wait_for("heron.ready signed_in=true")) << first.output();
  EXPECT_EQ(first.count("single_instance.listen_failed"), 0u) << first.output();

  ReceiverProcess second(env());
  EXPECT_EQ(second.wait_exit(std::chrono::seconds(30)), std::optional<int>(0)) << second.output();
  EXPECT_TRUE(first.wait_for("single_instance.second_launch")) << "the launch went to the other user's socket\n"
                                                               << first.output() << second.output();
  EXPECT_TRUE(eventually([&] { return window() != 0; })) << "the second launch did not show the window";
}

}  // namespace
}  // namespace heron::test
