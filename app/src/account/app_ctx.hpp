// What the account commands act on: the configuration, the account store and the tray. Background
// tasks get clones of single members, never this.
#pragma once

#include "account/account_store.hpp"
#include "lib/config.hpp"
#include "tray/tray_state.hpp"

namespace heron {

struct AppCtx {
  SharedConfig cfg;
  SharedAccount auth;
  SharedTray tray;
};

}  // namespace heron
