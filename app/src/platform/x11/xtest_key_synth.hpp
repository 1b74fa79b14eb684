// Key events through the XTEST extension on the receiver's connection to the X server. Mac key
// names are mapped to their Linux counterparts: Command and Option → Control (so Option+Delete
// deletes a word), Delete → BackSpace.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "injector/key_synth.hpp"

namespace heron::platform {

// Fails with a readable reason on a Wayland session, without DISPLAY, when the display cannot be
// opened, or when the server lacks XTEST.
std::expected<std::unique_ptr<KeySynth>, std::string> create_xtest_key_synth();

}  // namespace heron::platform
