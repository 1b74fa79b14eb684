// What the account commands act on: the configuration, the credentials and the tray. Background
// tasks get clones of single members, never this.
#pragma once

#include "auth/auth_state.hpp"
#include "lib/config.hpp"
#include "tray/tray_state.hpp"

namespace heron {

struct AppCtx {
  SharedConfig cfg;
  SharedAuth auth;
  SharedTray tray;
};

}  // namespace heron
