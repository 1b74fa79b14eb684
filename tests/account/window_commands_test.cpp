// bootstrap, do_login and clear_auth against the development server, with the recording FakeApp
// standing in for the shell and a recording tray line.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "account/window_commands.hpp"
#include "auth/credential_file.hpp"
#include "support/devserver.hpp"
#include "support/fake_app.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace heron {
namespace {

using test::DevServer;
using test::FakeApp;
using test::run_sync;

// Spaces and capitals: the tray must show the email exactly as typed.
constexpr const char* kEmail = "Ann Lee@Heron.Example";
constexpr const char* kPassword = "pw-1";
constexpr const char* kRelay = "wss://relay.example/ws";

// Stands in for the tray's account line and records the last text set on it.
class RecordingItem : public MenuItemHandle {
 public:
  std::expected<void, std::string> set_text(std::string_view text) override {
    // The login coroutine sets the text on the runtime's thread while the test reads it from its
    // own thread, so both sides take the lock.
    std::lock_guard lock(mutex_);
    text_ = text;
    return {};
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  // No code path writes this text, so a test can tell an untouched line from one set to anything.
  std::string text_ = "(untouched)";
};

class WindowCommands : public ::testing::Test {
 protected:
  // Writes an accounts file holding the one test account, starts the development server on it, and
  // points the context's API base at that server. "410" and "account" are the app version and
  // request type that the client sends as headers.
  WindowCommands() {
    test::write_file(home.path() / "accounts.json",
                     std::string(R"({"accounts":[{"email":")") + kEmail + R"(","password":")" + kPassword + R"("}]})");
    dev.emplace(std::vector<std::string>{"--accounts-file", (home.path() / "accounts.json").string()});
    ctx = AppCtx{std::make_shared<const Config>(Config{kRelay, dev->http_url(), "dev", "410", "account"}),
                 std::make_shared<AuthState>(), std::make_shared<TrayState>()};
    // The tray's account line is this recorder, so a sign-in's tray update can be read back
    // through item.
    ctx.tray->user_item.store(item);
    // The window starts visible, so a success must hide it and a failure must leave it as it is.
    app->set_window_visible(true);
  }

  // Runs do_login to completion on the runtime and returns its result.
  std::expected<void, std::string> sign_in(std::string password = kPassword) {
    return run_sync(rt, do_login(app, ctx, kEmail, std::move(password)));
  }
  boost::json::value boot() { return boost::json::parse(bootstrap(ctx)); }

  // The next request to "login" or "refresh" is answered two seconds after it arrived.
  void hold_open(std::string_view endpoint) { dev->post("/dev/delay", {{"endpoint", endpoint}, {"ms", 2000}}); }
  // Polls the development server's recorded requests until at least n of them have this path. The
  // count covers the server's whole life, so callers pass running totals.
  bool wait_for_requests(std::string_view path, std::size_t n) {
    return dev->wait_for_state([&](const boost::json::value& state) {
      std::size_t seen = 0;
      for (auto& r : state.at("requests").as_array()) seen += r.at("path").as_string() == path;
      return seen >= n;
    });
  }
  // Waits at most 20 seconds, so a coroutine that never finishes fails the test with an exception
  // instead of hanging it.
  template <class T>
  static T settled(std::future<T>& f) {
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("still pending");
    return f.get();
  }

  Runtime rt;
  test::TempHome home;
  std::optional<DevServer> dev;
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  std::shared_ptr<RecordingItem> item = std::make_shared<RecordingItem>();
  AppCtx ctx;
};

TEST_F(WindowCommands, BootstrapOnAFirstStartIsSignedOutWithoutEmail) {
  // A first start has no saved file and no email, so email is JSON null rather than an empty
  // string.
  EXPECT_EQ(bootstrap(ctx), R"({"signed_in":false,"email":null,"relay_ws_url":"wss://relay.example/ws"})");
}

TEST_F(WindowCommands, SuccessfulLoginSavesFillsTheTrayHidesTheWindowAndAnnounces) {
  auto r = sign_in();
  ASSERT_TRUE(r) << r.error();
  auto creds = ctx.auth->read();
  ASSERT_TRUE(creds.access_token && creds.refresh_token);
  EXPECT_EQ(creds.email, kEmail);
  // The file holds the same token pair as memory, and the email exactly as typed.
  EXPECT_EQ(load_stored_auth(), (StoredAuth{*creds.access_token, *creds.refresh_token, kEmail}));
  EXPECT_EQ(item->text(), std::string("Heron — ") + kEmail);
  EXPECT_EQ(app->window_calls(), std::vector<std::string>{"hide"});
  EXPECT_FALSE(app->window_visible());
  EXPECT_EQ(app->events(), (std::vector<FakeApp::Event>{{"auth:changed", "true"}}));
  EXPECT_EQ(bootstrap(ctx),
            std::string(R"({"signed_in":true,"email":")") + kEmail + R"(","relay_ws_url":"wss://relay.example/ws"})");
}

TEST_F(WindowCommands, LoginWithoutTheWindowStillSucceedsAndAnnounces) {
  // Without a window the hide has nothing to act on, yet the login still succeeds and the event
  // still goes out.
  app->set_window_exists(false);
  ASSERT_TRUE(sign_in());
  EXPECT_EQ(app->events(), (std::vector<FakeApp::Event>{{"auth:changed", "true"}}));
}

TEST_F(WindowCommands, FailedLoginChangesNothingButTheAnswer) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string password;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"wrong password", [] {}, "wrong", "invalid credentials"},
      {"server down", [&] { dev->fail("login", 503, "maintenance"); }, kPassword, "server error: HTTP 503 maintenance"},
      // A file where the folder should be: the save fails even for root.
      {"storage", [&] { test::write_file(home.path() / "Library" / "Application Support" / "heron-receiver", "x"); },
       kPassword, "storage: "},
  };
  // The cases run one after another on one fixture, so each failure must leave exactly the
  // signed-out state the next case starts from: no credentials, no window call, no event, and the
  // tray line untouched.
  for (const auto& c : cases) {
    c.arrange();
    auto r = sign_in(c.password);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.expected_prefix)) << c.name << ": " << r.error();
    EXPECT_EQ(bootstrap(ctx), R"({"signed_in":false,"email":null,"relay_ws_url":"wss://relay.example/ws"})") << c.name;
    EXPECT_TRUE(app->window_calls().empty()) << c.name;
    EXPECT_TRUE(app->window_visible()) << c.name;
    EXPECT_TRUE(app->events().empty()) << c.name;
    EXPECT_EQ(item->text(), "(untouched)") << c.name;
  }
  // The blocking file is still in place, so this sign-in fails in storage again, and its message
  // must carry more than the prefix.
  auto storage = sign_in();
  EXPECT_GT(storage.error().size(), std::string("storage: ").size()) << "the OS's text follows";
}

TEST_F(WindowCommands, ClearAuthSigningSomeoneOutShowsTheWindowAndKeepsTheEmail) {
  struct Case {
    std::string name;
    Credentials held;
  };
  const std::vector<Case> cases = {
      {"both tokens", {kEmail, "a", "r"}},
      {"only a refresh token", {kEmail, std::nullopt, "r"}},
      {"only an access token", {kEmail, "a", std::nullopt}},
  };
  // Each case records on a fresh FakeApp with a hidden window, so the single show_and_focus call
  // and event belong to this clear alone. The shared context and the file are set up again each
  // time.
  for (const auto& c : cases) {
    FakeApp fresh;
    fresh.set_window_visible(false);
    // Any held token, even only one of the two, counts as signed in.
    ctx.auth->update([&](Credentials& held) { held = c.held; });
    ASSERT_TRUE(save_stored_auth({"a", "r", kEmail}));
    clear_auth(fresh, ctx);
    auto creds = ctx.auth->read();
    EXPECT_FALSE(creds.access_token || creds.refresh_token) << c.name;
    EXPECT_FALSE(std::filesystem::exists(home.auth_json())) << c.name;
    EXPECT_EQ(fresh.window_calls(), std::vector<std::string>{"show_and_focus"}) << c.name;
    EXPECT_TRUE(fresh.window_visible()) << c.name;
    EXPECT_EQ(fresh.events(), (std::vector<FakeApp::Event>{{"auth:changed", "false"}})) << c.name;
    // After the sign-out, bootstrap still reports the email.
    EXPECT_EQ(bootstrap(ctx),
              std::string(R"({"signed_in":false,"email":")") + kEmail + R"(","relay_ws_url":"wss://relay.example/ws"})")
        << c.name;
  }
  EXPECT_EQ(item->text(), "(untouched)") << "clear_auth leaves the account line alone";
}

TEST_F(WindowCommands, ClearAuthWithNobodySignedInClearsQuietly) {
  ctx.auth->update([](Credentials& c) { c.email = kEmail; });
  // The file's email differs from the held one, and the file is removed anyway.
  test::write_file(home.auth_json(), R"({"access_token":"a","refresh_token":"r","email":"x"})");
  app->set_window_visible(false);
  // Three calls in a row: none of them finds a token, so none shows the window or announces a
  // change.
  for (int i = 0; i < 3; ++i) clear_auth(*app, ctx);
  EXPECT_FALSE(std::filesystem::exists(home.auth_json())) << "the file goes all the same";
  EXPECT_EQ(ctx.auth->read().email, kEmail);
  EXPECT_TRUE(app->window_calls().empty()) << "the window is not pulled to the front";
  EXPECT_FALSE(app->window_visible());
  EXPECT_TRUE(app->events().empty());
}

// The relay supervisor signs out on what it read before asking: a sign-in or refresh that landed
// since then is not undone by it (the relay rejected the tokens held then, not these).
TEST_F(WindowCommands, ASignOutDecidedOnReplacedTokensChangesNothing) {
  // The state before the sign-in: the email is held, but there are no tokens.
  const Credentials nobody{kEmail, std::nullopt, std::nullopt};
  ctx.auth->update([&](Credentials& held) { held = nobody; });
  ASSERT_TRUE(sign_in());
  const auto signed_in = ctx.auth->read();
  const auto calls = app->window_calls();
  const auto events = app->events();

  // Neither snapshot matches the tokens now held: one has no tokens and the other has different
  // values. Each clear must therefore leave memory, file, window and events exactly as they were
  // after the sign-in.
  for (const Credentials& stale : {nobody, Credentials{kEmail, "old-access", "old-refresh"}}) {
    clear_auth(*app, ctx, stale);
    EXPECT_EQ(ctx.auth->read().access_token, signed_in.access_token);
    EXPECT_EQ(ctx.auth->read().refresh_token, signed_in.refresh_token);
    EXPECT_EQ(load_stored_auth(), (StoredAuth{*signed_in.access_token, *signed_in.refresh_token, kEmail}));
    EXPECT_EQ(app->window_calls(), calls) << "the window was pulled forward";
    EXPECT_EQ(app->events(), events) << "an auth:changed event went out";
  }

  // Decided on the tokens still held: the sign-out applies.
  clear_auth(*app, ctx, signed_in);
  EXPECT_FALSE(ctx.auth->read().access_token);
  EXPECT_FALSE(std::filesystem::exists(home.auth_json()));
  EXPECT_EQ(app->events().back(), (FakeApp::Event{"auth:changed", "false"}));
}

TEST_F(WindowCommands, SignInAfterClearAuthWorksAgain) {
  ASSERT_TRUE(sign_in());
  clear_auth(*app, ctx);
  ASSERT_TRUE(sign_in());
  // Window calls and events accumulate over both sign-ins and the clear between them.
  EXPECT_EQ(app->window_calls(), (std::vector<std::string>{"hide", "show_and_focus", "hide"}));
  EXPECT_EQ(app->events(),
            (std::vector<FakeApp::Event>{{"auth:changed", "true"}, {"auth:changed", "false"}, {"auth:changed", "true"}}));
  EXPECT_TRUE(boot().at("signed_in").as_bool());
}

TEST_F(WindowCommands, ARefreshHeldOpenAppliesNothingOnceTheCredentialsChanged) {
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    bool signed_in_after;
  };
  const std::vector<Case> cases = {
      {"signed out", [&] { clear_auth(*app, ctx); }, false},
      {"signed in again", [&] { ASSERT_TRUE(sign_in()); }, true},
  };
  // A running total of /auth/refresh requests, since the server keeps the ones from earlier cases.
  std::size_t refreshes = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(sign_in()) << c.name;
    auto started_from = ctx.auth->read();
    // The refresh answer is delayed two seconds, which gives meanwhile time to change the
    // credentials while the request is in flight.
    hold_open("refresh");
    // The refresh starts from the refresh token held now and is given the shared state that it
    // would apply its answer to.
    auto refresh = asio::co_spawn(rt.executor(), refresh_tokens(*ctx.cfg, *started_from.refresh_token, kEmail, ctx.auth),
                                  asio::use_future);
    ASSERT_TRUE(wait_for_requests("/auth/refresh", ++refreshes)) << c.name;
    c.meanwhile();
    // Read after meanwhile has run, so comparing it with after shows that the refresh's answer
    // changed nothing.
    auto before = ctx.auth->read();
    auto r = settled(refresh);
    ASSERT_TRUE(r) << c.name << ": " << r.error().display();
    EXPECT_EQ(*r, Refreshed::Discarded) << c.name;

    auto after = ctx.auth->read();
    EXPECT_EQ(after.access_token, before.access_token) << c.name;
    EXPECT_EQ(after.refresh_token, before.refresh_token) << c.name;
    // A second sign-in leaves its own tokens saved, while a sign-out leaves neither tokens nor
    // file.
    if (c.signed_in_after) {
      ASSERT_TRUE(after.access_token && after.refresh_token) << c.name;
      EXPECT_EQ(load_stored_auth(), (StoredAuth{*after.access_token, *after.refresh_token, kEmail})) << c.name;
    } else {
      EXPECT_FALSE(after.access_token || after.refresh_token) << c.name;
      EXPECT_FALSE(std::filesystem::exists(home.auth_json())) << c.name;
      EXPECT_FALSE(boot().at("signed_in").as_bool()) << c.name;
    }
  }
}

TEST_F(WindowCommands, ASignInHeldOpenIsCancelledOnlyByASignOut) {
  // While nobody is signed in, a clear (the relay repeats it) changes nothing: the sign-in applies.
  hold_open("login");
  auto first = asio::co_spawn(rt.executor(), do_login(app, ctx, kEmail, kPassword), asio::use_future);
  ASSERT_TRUE(wait_for_requests("/login", 1));
  // Nobody is signed in while this login is pending, so the clear has no sign-out to perform and
  // the login completes.
  clear_auth(*app, ctx);
  auto r = settled(first);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(boot().at("signed_in").as_bool());

  // Signing out while another sign-in is pending cancels that one.
  hold_open("login");
  // The first login has signed someone in, so the clear below is a real sign-out and cancels this
  // login.
  auto second = asio::co_spawn(rt.executor(), do_login(app, ctx, kEmail, kPassword), asio::use_future);
  ASSERT_TRUE(wait_for_requests("/login", 2));
  clear_auth(*app, ctx);
  r = settled(second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kSignInCancelled);
  auto creds = ctx.auth->read();
  EXPECT_FALSE(creds.access_token || creds.refresh_token);
  EXPECT_FALSE(std::filesystem::exists(home.auth_json()));
  // Only the first login's announcement and the sign-out's appear; the cancelled login announces
  // nothing.
  EXPECT_EQ(app->events(), (std::vector<FakeApp::Event>{{"auth:changed", "true"}, {"auth:changed", "false"}}));
  // The window likewise: hidden by the first login, brought forward by the sign-out, and not
  // hidden again.
  EXPECT_EQ(app->window_calls(), (std::vector<std::string>{"hide", "show_and_focus"}));
  EXPECT_TRUE(app->window_visible());

  // And the next sign-in works.
  ASSERT_TRUE(sign_in());
  EXPECT_TRUE(boot().at("signed_in").as_bool());
}

}  // namespace
}  // namespace heron
