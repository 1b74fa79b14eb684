// The system headers' AssertMacros.h would otherwise define bare check() and verify() macros.
#define __ASSERT_MACROS_DEFINE_VERSIONS_WITHOUT_UNDERSCORES 0

#include "platform/macos/mac_key_synth.hpp"

#import <ApplicationServices/ApplicationServices.h>
#import <Foundation/Foundation.h>

#include "platform/macos/mac_key_events.hpp"

namespace heron::platform {

std::expected<std::unique_ptr<KeySynth>, std::string> create_mac_key_synth() {
  @autoreleasepool {
    NSDictionary* options = @{(__bridge NSString*)kAXTrustedCheckOptionPrompt : @YES};
    if (!AXIsProcessTrustedWithOptions((__bridge CFDictionaryRef)options)) {
      return std::unexpected(
          "the receiver is not allowed to control the computer; allow it under System Settings, "
          "Privacy & Security, Accessibility");
    }
  }
  // The state of this login session: the HID system state is for daemons and drivers.
  CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateCombinedSessionState);
  if (!source) return std::unexpected("could not create a keyboard event source");
  return make_key_events_synth(source);
}

}  // namespace heron::platform
