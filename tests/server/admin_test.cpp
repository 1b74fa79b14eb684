// The administration commands against a real state folder, and a running server that sees what
// they changed.
#include <gtest/gtest.h>

#include <thread>

#include "command.hpp"
#include "server_client.hpp"

namespace {

using namespace heron::test;

TEST(ServerAdmin, UsersAreAddedListedChangedAndRemovedWithoutAPasswordOnTheCommandLine) {
  StateDir dir;
  // Every command gets the same temporary state folder; `input` is fed to standard input, where
  // passwords are read.
  auto cmd = [&](std::vector<std::string> words, std::string input = {}) {
    words.insert(words.end(), {"--state-dir", dir.path.string()});
    return run_server_command(words, input);
  };
  // A password given as an option is refused, with an error naming the rule.
  auto refused = cmd({"user", "add", "ann@heron.example", "--password", "hunter22"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("never taken from the command line"), std::string::npos) << refused.err;

  EXPECT_NE(cmd({"user", "add", "ann@heron.example"}, "short\n").status, 0) << "too short";
  auto added = cmd({"user", "add", "ann@heron.example"}, "kq7m-x3fp-9tzd-wc2h\n");
  ASSERT_EQ(added.status, 0) << added.err;
  // An address differing only in case counts as the existing account.
  EXPECT_NE(cmd({"user", "add", "ANN@heron.example"}, "another-password\n").status, 0) << "emails ignore case";
  EXPECT_NE(cmd({"user", "list"}).out.find("ann@heron.example"), std::string::npos);

  // The server sees the account; a new password signs its devices out.
  {
    // The server reads the same state folder, so it sees the account the command added.
    DevServer server(ServerLaunch{dir.args(), "serve"});
    auto token = sign_in(server, "desktop", "ann@heron.example", "kq7m-x3fp-9tzd-wc2h");
    WsClient desktop(server);
    // connect returns an error code; a false result means the connection succeeded.
    ASSERT_FALSE(desktop.connect("role=desktop&sessionId=dev&hostname=annbox&token=" + token));
    auto devices = cmd({"device", "list"});
    EXPECT_NE(devices.out.find("annbox"), std::string::npos) << devices.out;
    // Changing the password from a separate process while the server runs must reach the server,
    // which then closes the desktop's connection.
    ASSERT_EQ(cmd({"user", "passwd", "ann@heron.example"}, "new-pass-2026\n").status, 0);
    EXPECT_EQ(desktop.read_until_closed(), websocket::error::closed)
        << "the running server ends the connection of a device that was signed out";
    EXPECT_EQ(server.post("/login", {{"email", "ann@heron.example"}, {"password", "new-pass-2026"}, {"deviceType", "phone"}}).status,
              200u);
  }
  auto status = cmd({"status"});
  EXPECT_EQ(status.status, 0);
  // The server has stopped here; status still reads the folder and counts the one account.
  EXPECT_NE(status.out.find("accounts: 1"), std::string::npos) << status.out;
  EXPECT_EQ(cmd({"user", "remove", "ann@heron.example"}).status, 0);
  EXPECT_EQ(cmd({"user", "list"}).out, "");
  // Removing an account that no longer exists fails.
  EXPECT_NE(cmd({"user", "remove", "ann@heron.example"}).status, 0);
}

TEST(ServerAdmin, ARevokedDeviceIsCutOffAndCannotRefresh) {
  StateDir dir;
  ASSERT_EQ(run_server_command({"user", "add", "ann@heron.example", "--state-dir", dir.path.string()},
                               "kq7m-x3fp-9tzd-wc2h\n").status, 0);
  DevServer server(ServerLaunch{dir.args(), "serve"});
  auto login = server.post("/login", {{"email", "ann@heron.example"}, {"password", "kq7m-x3fp-9tzd-wc2h"}, {"deviceType", "desktop"}});
  ASSERT_EQ(login.status, 200u);
  WsClient desktop(server);
  ASSERT_FALSE(desktop.connect("role=desktop&sessionId=dev&token=" + std::string(login.json().at("accessToken").as_string())));
  auto list = run_server_command({"device", "list", "--state-dir", dir.path.string()});
  // Skips the first line of the listing and takes the second line's text up to its first tab as
  // the device id.
  auto id_at = list.out.find('\n') + 1;
  auto id = list.out.substr(id_at, list.out.find('\t', id_at) - id_at);
  ASSERT_EQ(run_server_command({"device", "revoke", id, "--state-dir", dir.path.string()}).status, 0);
  EXPECT_EQ(desktop.read_until_closed(), websocket::error::closed);
  // The revoked device's refresh token is refused as well, so it cannot get new tokens.
  EXPECT_EQ(server.post("/auth/refresh", {{"refreshToken", login.json().at("refreshToken")}}).status, 401u);
}

}  // namespace
