/*
 * Implements, over one process-wide State, the Quartz, Core Foundation and text input source C
 * functions that the macOS key events call, so that they can run under tests. Test code drives it
 * through the heron::test::fake_quartz functions. reset clears the state and installs a layout,
 * and refuse_event makes a later event creation fail. secure_input_on sets what
 * IsSecureEventInputEnabled, the session dictionary and proc_name report. Events from
 * CGEventCreateKeyboardEvent are heap objects tracked in live_events until CFRelease or the next
 * reset deletes them, and CGEventPost copies each one into the posted list. The layout reaches
 * UCKeyTranslate because TISGetInputSourceProperty returns the address of layout_data, and
 * CFDataGetBytePtr hands that address back unchanged.
 */
#include "fake_quartz.hpp"

#include <libproc.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

// Each opaque Core Foundation type gets a plain body here; __CGEvent holds only what CGEventPost
// records.
struct __CGEvent {
  CGKeyCode code;
  bool down;
  CGEventFlags flags = 0;
  std::u16string text;
};
struct __CFString {
  std::string value;
};
struct __CFNumber {
  int value;
};
struct __CFDictionary {
  std::map<std::string, __CFNumber> numbers;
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
  // Addresses of events created and not yet released. CFRelease deletes only what is in this set,
  // so releasing any other object does nothing, and a second release of one event deletes nothing.
  std::set<const void*> live_events;
  int created = 0;
  // Zero never matches, because created is at least one when it is compared.
  int refuse_at = 0;
  bool secure_input = false;
  __CFDictionary session;
  std::string holder_name;
  // Held by pointer so that each string's address stays fixed as the map grows.
  std::map<std::string, std::unique_ptr<__CFString>> constant_strings;
};

State& state() {
  static State s;
  return s;
}

// Only its address matters: kTISPropertyUnicodeKeyLayoutData points at it, and
// TISGetInputSourceProperty compares keys by address.
const char kLayoutKey = 0;

}  // namespace

namespace heron::test::fake_quartz {

void reset(Layout layout) {
  // Events never passed to CFRelease are freed here, so each test starts with none live.
  for (const void* e : state().live_events) delete static_cast<const __CGEvent*>(e);
  state().live_events.clear();
  state().layout_data.keys = std::move(layout);
  state().posted.clear();
  state().created = 0;
  state().refuse_at = 0;
  state().secure_input = false;
  state().session.numbers.clear();
  state().holder_name.clear();
}

void secure_input_on(std::optional<int> holder_pid, std::string holder_name) {
  state().secure_input = true;
  if (holder_pid) state().session.numbers["kCGSSessionSecureInputPID"] = __CFNumber{*holder_pid};
  state().holder_name = std::move(holder_name);
}

// Example: with 3 events created, refuse_event(2) sets refuse_at to 5, so the fourth event is made
// and the fifth returns nullptr.
void refuse_event(int n) { state().refuse_at = state().created + n; }
const std::vector<Posted>& posted() { return state().posted; }
CGEventSourceRef event_source() { return &state().event_source; }

}  // namespace heron::test::fake_quartz

extern "C" {

const CFStringRef kTISPropertyUnicodeKeyLayoutData = reinterpret_cast<CFStringRef>(&kLayoutKey);

void CFRelease(CFTypeRef cf) {
  if (state().live_events.erase(cf) != 0) delete static_cast<const __CGEvent*>(cf);
}

CFStringRef __CFStringMakeConstantString(const char* c_string) {
  auto& slot = state().constant_strings[c_string];
  if (!slot) slot = std::make_unique<__CFString>(__CFString{c_string});
  return slot.get();
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
  auto it = dictionary->numbers.find(static_cast<CFStringRef>(key)->value);
  return it == dictionary->numbers.end() ? nullptr : &it->second;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value) {
  if (type != kCFNumberIntType && type != kCFNumberSInt32Type) return false;
  std::memcpy(value, &number->value, sizeof number->value);
  return true;
}

CFDictionaryRef CGSessionCopyCurrentDictionary(void) { return &state().session; }

Boolean IsSecureEventInputEnabled(void) { return state().secure_input; }

int proc_name(int pid, void* buffer, uint32_t buffersize) {
  const auto& session = state().session.numbers;
  auto it = session.find("kCGSSessionSecureInputPID");
  // No name is given unless the session records a holder pid, that pid is the one asked for, and a
  // name was set.
  if (it == session.end() || it->second.value != pid || state().holder_name.empty()) return 0;
  const std::string& name = state().holder_name;
  // The name and its terminator must fit: "loginwindow" needs at least 12 bytes. The return value
  // leaves the terminator out.
  if (buffersize <= name.size()) return 0;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return static_cast<int>(name.size());
}

const UInt8* CFDataGetBytePtr(CFDataRef data) { return reinterpret_cast<const UInt8*>(data); }

CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef, CGKeyCode virtual_key, bool key_down) {
  // created also counts refused attempts, so later refusals keep the same numbering.
  if (++state().created == state().refuse_at) return nullptr;
  auto* event = new __CGEvent{virtual_key, key_down, 0, {}};
  state().live_events.insert(event);
  return event;
}

void CGEventSetFlags(CGEventRef event, CGEventFlags flags) { event->flags = flags; }

void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount length, const UniChar* text) {
  event->text.assign(reinterpret_cast<const char16_t*>(text), length);
}

void CGEventPost(CGEventTapLocation, CGEventRef event) {
  // The fields are copied, so the event can be released right after posting.
  state().posted.push_back({event->code, event->down, event->flags, event->text});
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
  // A missing key gives length 0 with noErr, and at most one unit is ever written.
  auto it = layout->keys.find({modifiers, code});
  if (it != layout->keys.end() && max_length > 0) {
    chars[0] = it->second;
    *length = 1;
  }
  return noErr;
}

}  // extern "C"
