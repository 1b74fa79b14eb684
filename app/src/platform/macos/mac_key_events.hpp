// Key events as Quartz keyboard events from a given event source: the synthesiser behind
// create_mac_key_synth, in plain C++ over the C interfaces of CoreGraphics and Carbon.
#pragma once

#ifndef __ASSERT_MACROS_DEFINE_VERSIONS_WITHOUT_UNDERSCORES
#define __ASSERT_MACROS_DEFINE_VERSIONS_WITHOUT_UNDERSCORES 0
#endif

#include <ApplicationServices/ApplicationServices.h>

#include <memory>

#include "injector/key_synth.hpp"

namespace heron::platform {

// Takes over `source`: it is released with the synthesiser.
std::unique_ptr<KeySynth> make_key_events_synth(CGEventSourceRef source);

}  // namespace heron::platform
