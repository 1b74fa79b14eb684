// Runs heron-server's administration commands (or a start that must fail) as a child process with
// chosen standard input and environment, and collects what it printed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/backing_services.hpp"

extern char** environ;

namespace heron::test {

struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out, err;
};

// `args` after the program's path; `env` replaces the environment when given.
inline CommandResult run_server_command(const std::vector<std::string>& args, std::string_view input = {},
                                        const std::vector<std::string>* env = nullptr) {
  std::vector<std::string> all{HERON_SERVER_PATH};
  all.insert(all.end(), args.begin(), args.end());
  // The administration commands work on the database the servers of this test use.
  if (!args.empty() && (args[0] == "user" || args[0] == "device" || args[0] == "status")) {
    auto backing = backing_settings(args);
    all.insert(all.end(), backing.begin(), backing.end());
  }
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env ? *env : std::vector<std::string>{};
  std::vector<char*> envp;
  if (env) {
    for (auto& e : env_copy) envp.push_back(e.data());
  } else {
    for (char** e = environ; *e; ++e) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  CommandResult r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && ::poll(fds, 2, 30'000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      auto n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A folder for a server's state, removed afterwards.
struct StateDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("heron-state-" + std::to_string(std::random_device{}()));
  StateDir() { std::filesystem::create_directories(path); }
  ~StateDir() { std::filesystem::remove_all(path); }
  StateDir(const StateDir&) = delete;
  StateDir& operator=(const StateDir&) = delete;
  std::vector<std::string> args() const { return {"--state-dir", path.string()}; }
};

}  // namespace heron::test
