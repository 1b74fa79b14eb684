// Editing operations are performed for a signed-in user only. Signed out, the receiver keeps
// connecting to the relay without a token; whatever arrives then, or is still queued from before,
// fails without touching the desktop.
#pragma once

#include <string_view>

#include "account/account_store.hpp"
#include "injector/edit_ops.hpp"
#include "injector/injector.hpp"

namespace heron {

// The detail of the error such an operation fails with ("stopped: nobody is signed in").
inline constexpr std::string_view kSignedOutDetail = "nobody is signed in";

inline InjectError signed_out_error() { return InjectError{InjectError::Kind::Stopped, std::string(kSignedOutDetail)}; }

// `perform`, asked right before each operation whether an access token is held.
PerformOp perform_while_signed_in(SharedAccount auth, PerformOp perform);

}  // namespace heron
