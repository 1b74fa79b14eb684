// A stand-in for the Quartz event and text input source functions that the macOS key events call,
// for testing them on Linux: it records the keyboard events posted, can refuse to create one, and
// serves a keyboard layout given as a table.
#pragma once

#include <ApplicationServices/ApplicationServices.h>
#include <Carbon/Carbon.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace heron::test::fake_quartz {

struct Posted {
  CGKeyCode code;
  bool down;
  CGEventFlags flags;
  std::u16string text = {};  // the Unicode string the event carries
  bool operator==(const Posted&) const = default;
};

// "key 0x09 down, flags 0x100000", with ", text of N units" for an event carrying text.
inline void PrintTo(const Posted& p, std::ostream* os) {
  *os << "key 0x" << std::hex << p.code << (p.down ? " down" : " up") << ", flags 0x" << p.flags << std::dec;
  if (!p.text.empty()) *os << ", text of " << p.text.size() << " units";
}

// (UCKeyTranslate's modifier state, key code) → the character the key types.
using Layout = std::map<std::pair<UInt32, UInt16>, UniChar>;

// Clears what was posted and refused, and turns Secure Event Input off; the current layout becomes
// `layout`.
void reset(Layout layout);
// The n-th keyboard event created from now on (1 = the next one) cannot be created.
void refuse_event(int n);
const std::vector<Posted>& posted();
// Turns Secure Event Input on, held by `holder_pid` as the login session records it (none: the
// session names no holder); the process of that id is called `holder_name`.
void secure_input_on(std::optional<int> holder_pid, std::string holder_name = {});
// An event source to hand to the synthesiser; released with it.
CGEventSourceRef event_source();

}  // namespace heron::test::fake_quartz
