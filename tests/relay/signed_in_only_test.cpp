// Operations are performed only while someone is signed in, whatever was queued before.
#include "relay/signed_in_only.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace heron {
namespace {

// One gated function is called across the cases in order, and the store is reloaded before each
// call. The third case therefore shows that signing out after a sign-in stops later operations. A
// refused call skips the inner function and returns the "nobody is signed in" error.
TEST(SignedInOnly, AnOperationIsPerformedOnlyWhileAnAccessTokenIsHeld) {
  auto auth = std::make_shared<AccountStore>();
  int performed = 0;
  PerformOp gated = perform_while_signed_in(auth, [&](const DesktopOp&, const StopCheck&) {
    ++performed;
    return std::expected<void, InjectError>{};
  });
  struct Case {
    const char* name;
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    bool performs;
  };
  const Case cases[] = {
      {"never signed in", std::nullopt, std::nullopt, false},
      {"signed in", "at-1", "rt-1", true},
      {"signed out since the operation was queued", std::nullopt, std::nullopt, false},
      {"an empty token is none", "", "rt-1", false},
      {"a refresh token alone is no sign-in", std::nullopt, "rt-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auth->load([&](Credentials& cr) {
      cr.access_token = c.access_token;
      cr.refresh_token = c.refresh_token;
    });
    const int before = performed;
    // Sends a NewLine operation with an empty stop check. Only the gate's decision matters here.
    auto r = gated(op::NewLine{}, {});
    EXPECT_EQ(performed - before, c.performs ? 1 : 0);
    EXPECT_EQ(r.has_value(), c.performs);
    if (!r) {
      EXPECT_EQ(r.error().text(), "stopped: nobody is signed in");
    }
  }
}

}  // namespace
}  // namespace heron
