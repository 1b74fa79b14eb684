// One relay session: a connection attempt and, when it succeeds, the whole life of that
// connection. It subscribes, hands every operation to the injector, acknowledges each one with its
// outcome and latency, and keeps the tray in step with what the relay reports.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "auth/auth_state.hpp"
#include "injector/inject_request.hpp"
#include "lib/config.hpp"
#include "relay/keepalive.hpp"
#include "relay/relay_control.hpp"
#include "relay/session_outcome.hpp"
#include "seal/paired_phones.hpp"
#include "tray/tray_state.hpp"

namespace heron {

// Every step that waits on the network has a bound. Tests shorten them; the product uses these.
struct SessionLimits {
  // Name resolution, TCP connect, TLS handshake and the upgrade together. Long enough for a slow
  // mobile hotspot or a distant relay, short enough that a relay that accepted the connection and
  // never answered is given up on while the user still waits for it.
  std::chrono::milliseconds connect{30'000};
  // The teardown after the relay's close frame.
  std::chrono::milliseconds close{5'000};
  // How a peer that stopped answering is found (the kernel's probes; no frames of ours).
  KeepAlive keepalive;
};

struct SessionOptions {
  // Registers the live connection so that it can be ended on request; may be null.
  std::shared_ptr<RelayControl> control;
  SessionLimits limits;
  // The paired phones: their sealed operations are opened here, and plain operations are refused
  // once one is paired. Null: plain operations only.
  std::shared_ptr<seal::PairedPhones> phones;
  // A phone has just paired (on the relay's thread), with the string its user compares.
  std::function<void(const seal::PhoneInfo&, const std::string&)> on_paired;
};

// Connects to cfg.relay_ws_url with the access token held in `auth`, then reads until the
// connection ends. Never retries; every failure is reported in the outcome.
boost::asio::awaitable<SessionOutcome> run_session(SharedConfig cfg, SharedTray tray, SharedAuth auth,
                                                   InjectSender queue, SessionOptions opts = {});

}  // namespace heron
