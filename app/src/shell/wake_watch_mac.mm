// AppKit brings AssertMacros' bare check/verify/require macros, which break C++ headers included
// after it.
#define __ASSERT_MACROS_DEFINE_VERSIONS_WITHOUT_UNDERSCORES 0
#import <AppKit/AppKit.h>

#include "shell/wake_watch.hpp"

namespace heron::shell {
namespace {

class MacWakeWatch final : public WakeWatch {
 public:
  explicit MacWakeWatch(std::function<void()> on_wake) {
    NSNotificationCenter* center = [[NSWorkspace sharedWorkspace] notificationCenter];
    // The main queue: `on_wake` runs on the main thread, like the rest of the shell.
    observer_ = [center addObserverForName:NSWorkspaceDidWakeNotification
                                    object:nil
                                     queue:[NSOperationQueue mainQueue]
                                usingBlock:^(NSNotification*) {
                                  on_wake();
                                }];
  }
  ~MacWakeWatch() override { [[[NSWorkspace sharedWorkspace] notificationCenter] removeObserver:observer_]; }

 private:
  id observer_ = nil;
};

}  // namespace

std::unique_ptr<WakeWatch> watch_for_wake(std::function<void()> on_wake) {
  return std::make_unique<MacWakeWatch>(std::move(on_wake));
}

}  // namespace heron::shell
