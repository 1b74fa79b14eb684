// The Debian package as a user gets it: built by CPack from this build tree, checked by lintian,
// appstreamcli and desktop-file-validate, unpacked into a throwaway root, and the receiver installed
// there run under Xvfb: its window (the window program from the installed folder) and one
// dictated operation typed into the probe.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <utility>

#include "auth/credential_file.hpp"
#include "support/devserver.hpp"
#include "support/receiver_process.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

namespace heron::test {
namespace {

namespace fs = std::filesystem;

constexpr char kPhrase[] = "Meet me at the blue heron pond";

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a command line; its exit status and combined output.
std::pair<int, std::string> sh(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

using GlibcVersion = std::pair<int, int>;

// The newest version `pattern` (two groups: major, minor) finds in `text`; {0, 0} for none.
GlibcVersion newest_version(const std::string& text, const std::regex& pattern) {
  GlibcVersion newest{0, 0};
  for (std::sregex_iterator i(text.begin(), text.end(), pattern), end; i != end; ++i) {
    newest = std::max(newest, GlibcVersion{std::stoi((*i)[1]), std::stoi((*i)[2])});
  }
  return newest;
}

// The newest C library version a program's loader must provide, from its version needs.
GlibcVersion glibc_needed(const fs::path& program) {
  auto [rc, needs] = sh("readelf -V --wide " + quoted(program));
  EXPECT_EQ(rc, 0) << needs;
  GlibcVersion newest = newest_version(needs, std::regex(R"(Name: GLIBC_(\d+)\.(\d+))"));
  if (needs.find("Name: GLIBC_ABI_DT_RELR") != std::string::npos) newest = std::max(newest, GlibcVersion{2, 36});
  return newest;
}

// The newest "libc6 (>= X.Y)" of a Depends field.
GlibcVersion libc6_depended_on(const std::string& depends) {
  return newest_version(depends, std::regex(R"(libc6 \(>= (\d+)\.(\d+)\))"));
}

class InstalledPackage : public ::testing::Test {
 protected:
  // One package build for the whole suite.
  static void SetUpTestSuite() {
    work_ = new TempHome();
    const fs::path out = work_->path() / "deb";
    auto [rc, text] = sh(std::string(HERON_CPACK) + " -G DEB --config " + quoted(fs::path(HERON_BINARY_DIR) / "CPackConfig.cmake") +
                         " -B " + quoted(out));
    cpack_log_ = new std::string(text);
    // Two packages from one build: the receiver's and the server's, told apart by their names.
    for (auto& e : fs::directory_iterator(out)) {
      if (e.path().extension() != ".deb") continue;
      auto [name_rc, name] = sh("dpkg-deb -f " + quoted(e.path()) + " Package");
      (name.starts_with("heron-server") ? server_deb_ : deb_) = new fs::path(e.path());
      sh("dpkg-deb -x " + quoted(e.path()) + " " + quoted(root()));
    }
  }
  static void TearDownTestSuite() {
    delete deb_;
    delete server_deb_;
    delete cpack_log_;
    delete work_;
  }
  static fs::path root() { return work_->path() / "root"; }

  void SetUp() override { ASSERT_NE(deb_, nullptr) << "cpack made no package:\n" << *cpack_log_; }

  static TempHome* work_;
  static fs::path* deb_;
  static fs::path* server_deb_;
  static std::string* cpack_log_;
};
TempHome* InstalledPackage::work_ = nullptr;
fs::path* InstalledPackage::deb_ = nullptr;
fs::path* InstalledPackage::server_deb_ = nullptr;
std::string* InstalledPackage::cpack_log_ = nullptr;

TEST_F(InstalledPackage, IsCleanAndCarriesTheDesktopFiles) {
  auto [lintian_rc, lintian] = sh("lintian --fail-on error " + quoted(*deb_));
  EXPECT_EQ(lintian_rc, 0) << lintian;
  EXPECT_EQ(lintian.find("\nE: "), std::string::npos) << lintian;

  auto [info_rc, info] = sh("dpkg-deb -f " + quoted(*deb_) + " Depends");
  ASSERT_EQ(info_rc, 0) << info;
  for (auto dep : {"libqt6webenginewidgets6", "libqt6widgets6", "libssl3", "libxtst6", "libqt6webenginecore6-bin",
                   "qt6-qpa-plugins"}) {
    EXPECT_NE(info.find(dep), std::string::npos) << "missing dependency " << dep << " in: " << info;
  }
  // The C library the programs need, by the versions their loader must have (packed relocations
  // are a version of their own, from glibc 2.36), is no newer than what the package asks for.
  const auto required = std::max(glibc_needed(root() / "usr/bin/heron-receiver"),
                                 glibc_needed(root() / "usr/lib/x86_64-linux-gnu/heron-receiver/heron-receiver-window"));
  EXPECT_NE(required, (std::pair{0, 0}));
  EXPECT_LE(required, libc6_depended_on(info)) << info;

  for (auto path : {"usr/bin/heron-receiver", "usr/share/applications/heron-receiver.desktop",
                    "etc/xdg/autostart/heron-receiver.desktop", "usr/share/metainfo/com.heron.receiver.metainfo.xml",
                    "usr/share/icons/hicolor/32x32/apps/heron-receiver.png",
                    "usr/share/icons/hicolor/128x128/apps/heron-receiver.png",
                    "usr/share/icons/hicolor/256x256/apps/heron-receiver.png",
                    "usr/share/man/man1/heron-receiver.1.gz", "usr/share/doc/heron-receiver/copyright"}) {
    EXPECT_TRUE(fs::exists(root() / path)) << path;
  }
  auto [as_rc, as] = sh("appstreamcli validate --no-net " +
                        quoted(root() / "usr/share/metainfo/com.heron.receiver.metainfo.xml"));
  EXPECT_EQ(as_rc, 0) << as;
  auto [df_rc, df] = sh("desktop-file-validate " + quoted(root() / "usr/share/applications/heron-receiver.desktop") + " " +
                        quoted(root() / "etc/xdg/autostart/heron-receiver.desktop"));
  EXPECT_EQ(df_rc, 0) << df;
  std::ifstream autostart(root() / "etc/xdg/autostart/heron-receiver.desktop");
  std::string entry((std::istreambuf_iterator<char>(autostart)), {});
  EXPECT_NE(entry.find("\nExec=heron-receiver\n"), std::string::npos) << entry;

  // --version and --help answer at once: no log, no window, no hand-over.
  for (auto arg : {"--version", "--help"}) {
    ChildProcess r((root() / "usr/bin/heron-receiver").string(), {{"DISPLAY", ""}}, {arg});
    EXPECT_EQ(r.wait_exit(std::chrono::seconds(10)), std::optional<int>(0)) << arg << ": " << r.output();
    EXPECT_EQ(r.count("heron.start"), 0u) << arg << ": " << r.output();
    EXPECT_EQ(r.count(std::string(arg) == "--version" ? "heron-receiver 0.1.0" : "Usage: heron-receiver"), 1u)
        << r.output();
  }
}

TEST_F(InstalledPackage, InstalledReceiverShowsItsWindowAndTypesWhatIsDictated) {
  if (foreign_receiver_running()) GTEST_SKIP() << "a receiver already runs for this user; not disturbing it";
  Xvfb x;
  TempHome home;
  DevServer dev;
  store_desktop_sign_in(dev, home, "demo@heron.example", "heron-demo");

  auto env = receiver_env(x.display(), home.path().string());
  env["HERON_RELAY_WS"] = dev.ws_url();
  env["HERON_API_BASE"] = dev.http_url();
  const std::string exe = (root() / "usr/bin/heron-receiver").string();
  ChildProcess receiver(exe, env);
  ASSERT_TRUE(receiver.wait_for("heron.ready signed_in=true")) << receiver.output();
  ASSERT_TRUE(dev.wait_for_desktops("dev")) << receiver.output();

  // A second launch brings the window forward; the window is the installed window program's.
  ChildProcess second(exe, env);
  EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.output();
  EXPECT_TRUE(eventually([&] { return visible_window(x.display(), "Sign in") != 0; })) << receiver.output();
  const fs::path window_program = root() / "usr/lib/x86_64-linux-gnu/heron-receiver/heron-receiver-window";
  EXPECT_TRUE(eventually([&] {
    auto children = child_pids(receiver.pid());
    return std::ranges::any_of(children, [&](pid_t p) { return executable_of(p) == window_program.string(); });
  })) << "no window process of " << window_program;
  EXPECT_EQ(receiver.count("window.page_unavailable"), 0u) << receiver.output();

  const fs::path field = home.path() / "probe-text";
  ChildProcess probe(HERON_PROBE_PATH, {{"DISPLAY", x.display()}}, {"--text-file", field.string()});
  ASSERT_TRUE(probe.wait_for("probe: ready")) << probe.output();
  auto ack = dev.post("/dev/op", {{"op", {{"kind", "insert"}, {"text", kPhrase}}}, {"opId", "pkg-1"}});
  ASSERT_EQ(ack.status, 200u) << ack.body;
  EXPECT_EQ(ack.json().at("status"), "injected") << ack.body;
  EXPECT_TRUE(eventually([&] { return fs::exists(field) && read_file(field) == kPhrase; }));

  EXPECT_EQ(receiver.terminate(), std::optional<int>(0)) << receiver.output();
  const std::string log = receiver.output();
  EXPECT_NE(log.find("op.received op_id=\"pkg-1\" op=Insert { text: <30 bytes> }"), std::string::npos) << log;
  // What the user dictates and Qt's notes for its own developers stay out of the log.
  for (auto absent : {"blue heron", "qt.webenginecontext", "GL Type", "Cannot create platform OpenGL context",
                      "No suitable graphics backend found"}) {
    EXPECT_EQ(log.find(absent), std::string::npos) << "the log has \"" << absent << "\":\n" << log;
  }
}

TEST_F(InstalledPackage, TheServerPackageInstallsAServiceThatServesAndIsAdministered) {
  ASSERT_NE(server_deb_, nullptr) << "cpack made no server package:\n" << *cpack_log_;
  auto [lintian_rc, lintian] = sh("lintian --fail-on error " + quoted(*server_deb_));
  EXPECT_EQ(lintian_rc, 0) << lintian;
  auto [conf_rc, conffiles] = sh("dpkg-deb -I " + quoted(*server_deb_) + " conffiles");
  EXPECT_NE(conffiles.find("/etc/heron-server/heron-server.conf"), std::string::npos) << conffiles;
  for (auto path : {"usr/bin/heron-server", "usr/lib/systemd/system/heron-server.service",
"etc/heron-server/heron-server.conf",
                    "usr/share/man/man1/heron-server.1.gz", "usr/share/doc/heron-server/copyright"}) {
    EXPECT_TRUE(fs::exists(root() / path)) << path;
  }
  auto [unit_rc, unit] = sh("cat " + quoted(root() / "usr/lib/systemd/system/heron-server.service"));
  for (auto line : {"Type=notify", "User=heron-server", "StateDirectory=heron-server", "ProtectSystem=strict",
                    "NoNewPrivileges=yes", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }

  // The installed program, as an administrator uses it: an account, then the service answering.
  const std::string exe = (root() / "usr/bin/heron-server").string();
  const fs::path state = work_->path() / "server-state";
  auto [add_rc, add] = sh("printf 'kq7m-x3fp-9tzd-wc2h\\n' | " + quoted(fs::path(exe)) + " user add ann@heron.example --state-dir " +
                          quoted(state));
  ASSERT_EQ(add_rc, 0) << add;
  ChildProcess server(exe, {}, {"serve", "--port", "0", "--state-dir", state.string(), "--config",
                                (root() / "etc/heron-server/heron-server.conf").string()});
  ASSERT_TRUE(server.wait_for("heron-server listening on http://127.0.0.1:")) << server.output();
  auto out = server.output();
  auto at = out.find("127.0.0.1:") + 10;
  auto port = out.substr(at, out.find_first_not_of("0123456789", at) - at);
  auto [login_rc, login] = sh("curl -sS -H 'content-type: application/json' -d '{\"email\":\"ann@heron.example\","
                              "\"password\":\"kq7m-x3fp-9tzd-wc2h\",\"deviceType\":\"desktop\"}' http://127.0.0.1:" + port + "/login");
  EXPECT_NE(login.find("accessToken"), std::string::npos) << login;
  EXPECT_EQ(server.terminate(), std::optional<int>(0)) << server.output();
}

}  // namespace
}  // namespace heron::test
