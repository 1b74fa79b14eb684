#include "support/raw_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace heron::test {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string accept_key(std::string_view key) {
  std::string joined = std::string(key) + std::string(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

int millis_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, millis_left(deadline)) > 0;
}

// A client that went must not raise SIGPIPE in the test: the flag per send where there is one, the
// socket option (set in accept) on macOS.
#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), kSendFlags);
    if (n <= 0) return;  // the client went; the test sees it from the other side
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

RawRelay::RawRelay() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("raw relay: cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
}

RawRelay::~RawRelay() {
  hang_up();
  if (listener_ >= 0) ::close(listener_);
}

std::string RawRelay::ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

bool RawRelay::accept(std::chrono::milliseconds limit) {
  hang_up();
  if (!wait_readable(listener_, std::chrono::steady_clock::now() + limit)) return false;
  conn_ = ::accept(listener_, nullptr, nullptr);
#if defined(SO_NOSIGPIPE)
  if (conn_ >= 0) {
    int on = 1;
    ::setsockopt(conn_, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
#endif
  return conn_ >= 0;
}

bool RawRelay::read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (n > 0) {
    if (!pending_.empty()) {
      std::size_t take = std::min(n, pending_.size());
      std::memcpy(out, pending_.data(), take);
      pending_.erase(0, take);
      out += take;
      n -= take;
      continue;
    }
    if (!wait_readable(conn_, deadline)) return false;
    char buf[4096];
    ssize_t got = ::recv(conn_, buf, sizeof buf, 0);
    if (got <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(got));
  }
  return true;
}

bool RawRelay::upgrade() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!wait_readable(conn_, deadline)) return false;
    char buf[4096];
    ssize_t got = ::recv(conn_, buf, sizeof buf, 0);
    if (got <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(got));
  }
  std::string request = pending_.substr(0, end);
  pending_.erase(0, end + 4);

  constexpr std::string_view kKeyHeader = "\r\nSec-WebSocket-Key: ";
  auto at = request.find(kKeyHeader);
  if (at == std::string::npos) return false;
  auto start = at + kKeyHeader.size();
  auto key = request.substr(start, request.find("\r\n", start) - start);
  write_all(conn_, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n");
  return true;
}

void RawRelay::send_frame(int opcode, std::string_view payload, bool fin) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xffff) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  frame += payload;
  write_all(conn_, frame);
}

RawFrame RawRelay::read_frame(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  unsigned char head[2];
  if (!read_exact(reinterpret_cast<char*>(head), 2, deadline)) return {};
  RawFrame f;
  f.fin = (head[0] & 0x80) != 0;
  f.opcode = head[0] & 0x0f;
  std::uint64_t len = head[1] & 0x7f;
  int extra = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (extra > 0) {
    unsigned char ext[8];
    if (!read_exact(reinterpret_cast<char*>(ext), static_cast<std::size_t>(extra), deadline)) return {};
    len = 0;
    for (int i = 0; i < extra; ++i) len = (len << 8) | ext[i];
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  if ((head[1] & 0x80) != 0 && !read_exact(reinterpret_cast<char*>(mask), 4, deadline)) return {};
  f.payload.resize(len);
  if (!read_exact(f.payload.data(), len, deadline)) return {};
  for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
  return f;
}

RawFrame RawRelay::read_text_frame(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto f = read_frame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (f.opcode == 1 || f.opcode == 0 || f.opcode == -1) return f;
  }
}

bool RawRelay::wait_client_gone(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  pending_.clear();
  for (;;) {
    if (!wait_readable(conn_, deadline)) return false;
    char buf[4096];
    if (::recv(conn_, buf, sizeof buf, 0) <= 0) return true;
  }
}

void RawRelay::hang_up() {
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
  pending_.clear();
}

}  // namespace heron::test
