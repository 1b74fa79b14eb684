#include "account/menu_commands.hpp"

#include "account/window_commands.hpp"
#include "lib/log.hpp"
#include "tray/tray_menu.hpp"

namespace heron {

void on_tray_menu_event(AppHandle& app, const AppCtx& ctx, std::string_view id,
                        const std::function<void()>& end_live_connection) {
  if (id == kMenuSignOut) {
    log::info(log::kTray, "tray.signout");
    // Tokens first, so that a reconnect after the connection ends has none to present.
    clear_auth(app, ctx);
    // clear_auth only brings the window forward when it signed someone out; choosing Sign out
    // always does.
    app.show_and_focus_main_window();
    if (end_live_connection) end_live_connection();
  } else if (id == kMenuQuit) {
    log::info(log::kTray, "tray.quit");
    app.exit(kQuitExitCode);
  }
}

}  // namespace heron
