// The POSIX helpers over real pipes: whole buffers across many calls, calls interrupted by a
// signal, and the system's error texts.
#include "lib/posix.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/unique_fd.hpp"

namespace heron {
namespace {

int pipe_end(bool read_end) {
  static thread_local int fds[2] = {-1, -1};
  if (read_end && ::pipe(fds) != 0) return -1;
  return fds[read_end ? 0 : 1];
}

struct Pipe {
  UniqueFd in{pipe_end(true)};  // made first: it creates the pipe
  UniqueFd out{pipe_end(false)};
};

// A handler that does nothing, installed without SA_RESTART: a blocking call it interrupts fails
// with EINTR instead of going on by itself.
struct InterruptingSignal {
  InterruptingSignal() {
    struct sigaction sa{};
    sa.sa_handler = [](int) {};
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, &old);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old, nullptr); }
  struct sigaction old{};
};

TEST(Posix, WholeBuffersGoThroughAPipeAcrossManyCallsAndSignals) {
  InterruptingSignal interrupting;
  Pipe pipe;
  // Four times a pipe's buffer: the writer blocks, and is interrupted while it does.
  std::string sent;
  for (int i = 0; sent.size() < 256 * 1024; ++i) sent += std::to_string(i) + ",";
  const pthread_t reader_thread = ::pthread_self();
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::pthread_kill(reader_thread, SIGUSR1);  // the reader is blocked in read(2) by now
    EXPECT_TRUE(posix::write_all(pipe.out.get(), sent));
    ::close(pipe.out.release());
  });
  auto received = posix::read_all(pipe.in.get());
  writer.join();
  ASSERT_TRUE(received) << received.error();
  EXPECT_EQ(received->size(), sent.size());
  EXPECT_TRUE(*received == sent) << "the bytes differ";
}

TEST(Posix, FailuresCarryTheSystemsText) {
  EXPECT_EQ(posix::errno_text(ENOENT), "No such file or directory");

  // Nobody reads any more: the write fails with EPIPE (the signal itself is ignored here).
  struct sigaction ignore{}, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  Pipe pipe;
  ::close(pipe.in.release());
  auto written = posix::write_all(pipe.out.get(), "lost");
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe");

  auto read = posix::read_all(-1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Bad file descriptor");
}

}  // namespace
}  // namespace heron
