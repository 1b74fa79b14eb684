// heron-receiver --server URL [--ca FILE]: points the receiver at a server of the user's own
// without editing a file. The server is checked (it must answer /healthz over a connection the
// receiver would trust), then remembered in the user's configuration folder, where later starts
// read it; a sign-in stored for another server is dropped.
#pragma once

#include <optional>

namespace heron::shell {

// The argument of the hand-over that tells a running receiver to start again with the new choice.
inline constexpr const char* kServerChanged = "--server-changed";

// Replaces this process with a fresh run of the receiver (same arguments); returns only when that
// cannot be done, after saying so.
void exec_self(char** argv);

// The exit status when the command line asks for the choice (after printing what happened), or
// nullopt when it does not.
std::optional<int> choose_server_from_command_line(int argc, char** argv);

}  // namespace heron::shell
