// The tray menu's handler: Sign out signs out for real (tokens gone, email kept, file removed,
// window forward, "auth:changed" false, live connection ended); Quit exits 0; the disabled lines
// do nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "account/menu_commands.hpp"
#include "auth/credential_file.hpp"
#include "support/fake_app.hpp"
#include "support/temp_home.hpp"
#include "tray/tray_menu.hpp"

namespace heron::test {
namespace {

// Each test builds its own fixture: a temporary home, a recording app, empty shared auth and tray
// state, and a counter of how often the handler ended the live connection.
struct Fixture {
  TempHome home;
  FakeApp app;
  AppCtx ctx{std::make_shared<const Config>(), std::make_shared<AuthState>(), std::make_shared<TrayState>()};
  int ended = 0;
  std::function<void()> end_connection = [this] { ++ended; };

  // Signs in both ways the app keeps credentials, the saved file and the shared state, so a
  // sign-out can be checked to clear each of them.
  void sign_in(const std::string& email) {
    ASSERT_TRUE(save_stored_auth(StoredAuth{"access", "refresh", email}));
    ctx.auth->update([&](Credentials& c) {
      c.email = email;
      c.access_token = "access";
      c.refresh_token = "refresh";
    });
  }
};

TEST(TrayMenu, SignOutRunsTheWholeSignedOutTransitionAndEndsTheConnection) {
  Fixture f;
  f.sign_in("ann@example.com");
  on_tray_menu_event(f.app, f.ctx, kMenuSignOut, f.end_connection);

  auto creds = f.ctx.auth->read();
  EXPECT_FALSE(creds.access_token);
  EXPECT_FALSE(creds.refresh_token);
  EXPECT_EQ(creds.email, std::optional<std::string>("ann@example.com"));
  EXPECT_FALSE(std::filesystem::exists(f.home.auth_json()));
  EXPECT_TRUE(f.app.window_visible());
  ASSERT_FALSE(f.app.window_calls().empty());
  EXPECT_EQ(f.app.window_calls().back(), "show_and_focus");
  // Exactly one event goes out, and its payload is the string "false".
  EXPECT_EQ(f.app.events(), (std::vector<FakeApp::Event>{{"auth:changed", "false"}}));
  EXPECT_EQ(f.ended, 1);
  EXPECT_TRUE(f.app.exit_codes().empty());
}

TEST(TrayMenu, SignOutWhileSignedOutStillBringsTheWindowForward) {
  Fixture f;
  on_tray_menu_event(f.app, f.ctx, kMenuSignOut, f.end_connection);
  EXPECT_TRUE(f.app.window_visible());
  EXPECT_TRUE(f.app.events().empty()) << "nobody was signed out, so nothing changed for the page";
  // The connection is ended whether or not anyone was signed in.
  EXPECT_EQ(f.ended, 1);
}

TEST(TrayMenu, QuitExitsZeroAndTheOtherLinesDoNothing) {
  struct Case {
    std::string_view id;
    std::vector<int> exits;
  };
  // A fresh, signed-in fixture per case shows that Quit and the other lines leave the sign-in, the
  // window and the connection alone. Only Quit records an exit, with code 0, and an unknown id is
  // ignored like the disabled lines.
  for (const Case& c : {Case{kMenuQuit, {0}}, Case{kMenuUser, {}}, Case{kMenuStatus, {}}, Case{"bogus", {}}}) {
    Fixture f;
    f.sign_in("ann@example.com");
    on_tray_menu_event(f.app, f.ctx, c.id, f.end_connection);
    EXPECT_EQ(f.app.exit_codes(), c.exits) << c.id;
    EXPECT_TRUE(f.ctx.auth->signed_in()) << c.id;
    EXPECT_TRUE(f.app.window_calls().empty()) << c.id;
    EXPECT_EQ(f.ended, 0) << c.id;
  }
}

}  // namespace
}  // namespace heron::test
