// The administration commands: accounts and devices in the server's database, changed without
// editing any file and without a password ever on a command line.
#pragma once

#include <string>
#include <vector>

#include "config.hpp"

namespace heron::server {

// `user add|passwd|remove|list`, `device list|revoke`, `status`; `words` starts with the command.
// Returns the process's exit status; messages go to standard output and errors to standard error.
int run_admin(const std::vector<std::string>& words, const ServerConfig& cfg);

}  // namespace heron::server
