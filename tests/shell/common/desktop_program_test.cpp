// The two programs' protection of the secrets they hold: no core file, and on Linux no other
// process of the user reading their memory.
#include "shell/common/desktop_program.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace heron::shell {
namespace {

TEST(DesktopProgram, KeepsItsMemoryOutOfCoreDumps) {
  // In a child, so that the test process keeps its own settings.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (keep_out_of_core_dumps()) ::_exit(1);
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) ::_exit(2);
#if defined(__linux__)
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(3);
#endif
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 1) << "keep_out_of_core_dumps reported a failure";
  EXPECT_NE(WEXITSTATUS(status), 2) << "a core file may still be written";
  EXPECT_NE(WEXITSTATUS(status), 3) << "the process is still dumpable";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace heron::shell
