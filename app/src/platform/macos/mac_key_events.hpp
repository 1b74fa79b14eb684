// Key events as Quartz keyboard events from a given event source: the synthesiser behind
// create_mac_key_synth, in plain C++ over the C interfaces of CoreGraphics and Carbon.
#pragma once

#ifndef __ASSERT_MACROS_DEFINE_VERSIONS_WITHOUT_UNDERSCORES
#define __ASSERT_MACROS_DEFINE_VERSIONS_WITHOUT_UNDERSCORES 0
#endif

#include <ApplicationServices/ApplicationServices.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "injector/key_synth.hpp"

namespace heron::platform {

// Takes over `source`: it is released with the synthesiser. Every key-down first checks
// keys_blocked_reason() and fails with it. A character that no key of the layouts types (and that
// is clicked with no modifier held) is posted as a Unicode key event instead.
std::unique_ptr<KeySynth> make_key_events_synth(CGEventSourceRef source);

// The most UTF-16 units one Unicode key event carries: applications read no more than 20 of an
// event's string, so a longer one loses its tail.
inline constexpr std::size_t kMaxUnicodeEventUnits = 20;

// `text` cut into pieces of at most `max` UTF-16 units (max >= 2), never between the two halves of
// a surrogate pair.
std::vector<std::u16string_view> unicode_event_chunks(std::u16string_view text,
                                                      std::size_t max = kMaxUnicodeEventUnits);

// Posts `text` as Unicode key events from `source`, a key-down and a key-up per piece of
// unicode_event_chunks(). Stops at the first event that cannot be created or is blocked.
KeySynth::Result post_unicode_text(CGEventSourceRef source, std::u16string_view text);

// Why synthetic keys would reach no field now, or nullopt when they get through. While Secure
// Event Input is on (a password field has the focus, or a program such as a terminal or a password
// manager holds it on), the system delivers no synthetic key to any application; the reason names
// the program holding it where the login session records it.
std::optional<std::string> keys_blocked_reason();

}  // namespace heron::platform
