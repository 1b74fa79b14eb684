/*
 * Keeps one process-wide notice callback, replaced by set_user_notice; notify_user does nothing
 * until a callback has been set.
 */
#include "platform/user_notice.hpp"

#include <utility>

namespace heron::platform {

namespace {

UserNotice& hook() {
  static UserNotice notice;
  return notice;
}

}  // namespace

void set_user_notice(UserNotice notice) { hook() = std::move(notice); }

void notify_user(std::string_view title, std::string_view text) {
  if (hook()) hook()(title, text);
}

}  // namespace heron::platform
