#include "fake_quartz.hpp"

#include <set>

struct __CGEvent {
  CGKeyCode code;
  bool down;
  CGEventFlags flags = 0;
};
struct __CGEventSource {};
struct __TISInputSource {};
struct UCKeyboardLayout {
  heron::test::fake_quartz::Layout keys;
};

namespace {

struct State {
  heron::test::fake_quartz::Layout layout;
  UCKeyboardLayout layout_data;
  __TISInputSource input_source;
  __CGEventSource event_source;
  std::vector<heron::test::fake_quartz::Posted> posted;
  std::set<const void*> live_events;
  int created = 0;
  int refuse_at = 0;
};

State& state() {
  static State s;
  return s;
}

const char kLayoutKey = 0;

}  // namespace

namespace heron::test::fake_quartz {

void reset(Layout layout) {
  for (const void* e : state().live_events) delete static_cast<const __CGEvent*>(e);
  state().live_events.clear();
  state().layout_data.keys = std::move(layout);
  state().posted.clear();
  state().created = 0;
  state().refuse_at = 0;
}

void refuse_event(int n) { state().refuse_at = state().created + n; }
const std::vector<Posted>& posted() { return state().posted; }
CGEventSourceRef event_source() { return &state().event_source; }

}  // namespace heron::test::fake_quartz

extern "C" {

const CFStringRef kTISPropertyUnicodeKeyLayoutData = reinterpret_cast<CFStringRef>(&kLayoutKey);

void CFRelease(CFTypeRef cf) {
  if (state().live_events.erase(cf) != 0) delete static_cast<const __CGEvent*>(cf);
}

const UInt8* CFDataGetBytePtr(CFDataRef data) { return reinterpret_cast<const UInt8*>(data); }

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef, CGKeyCode virtual_key, bool key_down) {
  if (++state().created == state().refuse_at) return nullptr;
  auto* event = new __CGEvent{virtual_key, key_down};
  state().live_events.insert(event);
  return event;
}

void CGEventSetFlags(CGEventRef event, CGEventFlags flags) { event->flags = flags; }

void CGEventPost(CGEventTapLocation, CGEventRef event) {
  state().posted.push_back({event->code, event->down, event->flags});
}

TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource(void) { return &state().input_source; }
TISInputSourceRef TISCopyCurrentASCIICapableKeyboardLayoutInputSource(void) { return nullptr; }

void* TISGetInputSourceProperty(TISInputSourceRef, CFStringRef key) {
  return key == kTISPropertyUnicodeKeyLayoutData ? &state().layout_data : nullptr;
}

UInt8 LMGetKbdType(void) { return 0; }

OSStatus UCKeyTranslate(const UCKeyboardLayout* layout, UInt16 code, UInt16, UInt32 modifiers, UInt32,
                        OptionBits, UInt32*, UniCharCount max_length, UniCharCount* length, UniChar chars[]) {
  *length = 0;
  auto it = layout->keys.find({modifiers, code});
  if (it != layout->keys.end() && max_length > 0) {
    chars[0] = it->second;
    *length = 1;
  }
  return noErr;
}

}  // extern "C"
