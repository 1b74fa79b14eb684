#include "relay/keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace heron {

namespace {
void set(int fd, int level, int name, int value, boost::system::error_code& first) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0 && !first) {
    first.assign(errno, boost::system::system_category());
  }
}
}  // namespace

boost::system::error_code set_keepalive(int fd, const KeepAlive& k) {
  boost::system::error_code first;
  set(fd, SOL_SOCKET, SO_KEEPALIVE, 1, first);
#if defined(__APPLE__)
  set(fd, IPPROTO_TCP, TCP_KEEPALIVE, static_cast<int>(k.idle.count()), first);
#else
  set(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(k.idle.count()), first);
#endif
  set(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(k.interval.count()), first);
  set(fd, IPPROTO_TCP, TCP_KEEPCNT, k.count, first);
#if defined(__linux__)
  set(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(k.user_timeout.count()), first);
#endif
  return first;
}

}  // namespace heron
