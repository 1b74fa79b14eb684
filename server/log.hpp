// The server's log: one line per event on standard error ("INFO login.ok device kind desktop"),
// which systemd puts in the journal. Events never carry a password, a token or dictated text.
#pragma once

#include <string_view>

namespace heron::server {

void log_info(std::string_view event, std::string_view detail = {});
void log_warn(std::string_view event, std::string_view detail = {});

}  // namespace heron::server
