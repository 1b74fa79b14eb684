#include "shell/run.hpp"

#include <QApplication>
#include <QDir>
#include <QMetaObject>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/app_ctx.hpp"
#include "account/menu_commands.hpp"
#include "auth/credential_file.hpp"
#include "heron/build_config.hpp"
#include "injector/injector.hpp"
#include "lib/async.hpp"
#include "lib/log.hpp"
#include "lib/tls.hpp"
#include "platform/activation.hpp"
#include "platform/clipboard_permission.hpp"
#include "platform/desktop_backend.hpp"
#include "relay/relay_control.hpp"
#include "relay/relay_supervisor.hpp"
#include "relay/signed_in_only.hpp"
#include "seal/paired_phones.hpp"
#include "shell/common/desktop_program.hpp"
#include "shell/common/qt_text.hpp"
#include "shell/exit_policy.hpp"
#include "shell/main_thread.hpp"
#include "shell/main_window.hpp"
#include "shell/page_commands.hpp"
#include "shell/phone_pairing.hpp"
#include "shell/qt_app_handle.hpp"
#include "shell/qt_tray.hpp"
#include "shell/server_choice.hpp"
#include "shell/single_instance.hpp"
#include "shell/wake_watch.hpp"
#include "tray/tray_menu.hpp"

namespace heron {
namespace {

constexpr int kFatalExitCode = 1;
// The remote desktop portal's restore token, beside the credential file and as private.
constexpr std::string_view kPortalTokenFile = "remote-desktop.token";
// The tray's Sign out and Quit from the command line, for the running receiver (the desktop file's
// actions: a desktop without a tray still reaches them).
constexpr std::string_view kSignOutOption = "--sign-out";
constexpr std::string_view kQuitOption = "--quit";
// Said once at start where no tray shows the icon.
constexpr std::string_view kNoTrayTitle = "Heron is running";
constexpr std::string_view kNoTrayText =
    "Your desktop shows no tray icon. Open Heron from your applications to pair a phone, sign out or quit.";
constexpr std::string_view kNoTrayOpen = "Open Heron";

bool has_option(const std::vector<std::string>& args, std::string_view option) {
  return std::ranges::find(args, option) != args.end();
}

// `--sign-out` or `--quit` that found no receiver running: they end here, without starting one.
// Signing out still forgets the stored sign-in, so the next start is signed out as asked.
std::optional<int> answer_without_receiver(const std::vector<std::string>& args) {
  if (has_option(args, kQuitOption)) {
    std::fprintf(stderr, "heron-receiver: no receiver is running\n");
    return 0;
  }
  if (has_option(args, kSignOutOption)) {
    clear_stored_auth();
    log::info(log::kStartup, "auth.cleared, no receiver running");
    std::fprintf(stderr, "heron-receiver: signed out\n");
    return 0;
  }
  return std::nullopt;
}

SharedAccount load_auth() {
  auto auth = std::make_shared<AccountStore>();
  if (auto stored = load_stored_auth()) {
    log::info(log::kStartup, "auth.loaded_from_keyring", {{"email", stored->email}});
    auth->load([&](Credentials& c) {
      c.email = stored->email;
      c.access_token = stored->access_token;
      c.refresh_token = stored->refresh_token;
    });
  }
  return auth;
}

// phones.json beside the credential file; null with the reason when it cannot be read.
std::pair<std::shared_ptr<seal::PairedPhones>, std::string> load_paired_phones() {
  auto path = beside_auth_file("phones.json");
  if (!path) return {nullptr, "no home folder to keep paired phones in"};
  auto loaded = seal::PairedPhones::load(*path);
  if (!loaded) {
    log::error(log::kStartup, "pairing.load_failed", {{"error", loaded.error()}});
    return {nullptr, loaded.error()};
  }
  return {std::move(*loaded), {}};
}

[[noreturn]] void fatal(std::string_view what, std::string_view description) {
  log::error(log::kStartup, what, {{"error", description}});
  std::fprintf(stderr, "heron-receiver: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(description.size()), description.data());
  std::exit(kFatalExitCode);
}

// The receiver's life; `start_again` is set when it ended to start afresh (the user chose another
// server, which the configuration read at start must reflect). `dumps`: why core dumps could not be
// turned off, to be logged.
int run_receiver(int argc, char** argv, bool& start_again, const std::optional<std::string>& dumps) {
  log::install_from_env();
  if (dumps) log::warn(log::kStartup, "heron.core_dumps_not_off", {{"error", *dumps}});
  auto cfg = std::make_shared<const Config>(read_config());
  const std::string cfg_text = to_string(*cfg);
  log::info(log::kStartup, "heron.start", {{"cfg", log::Debug{cfg_text}}});
  SharedAccount auth = load_auth();
  auto tray_state = std::make_shared<TrayState>();
  const AppCtx ctx{cfg, auth, tray_state};

  // Which process is the receiver is settled before anything of its own exists: a second launch
  // hands over to the running receiver and ends here with status 0, passing on the token of the
  // user's action it was launched with.
  const platform::ActivationToken launched_with = platform::take_launch_activation();
  std::unique_ptr<shell::SingleInstance> single_instance;
  {
    std::error_code ec;
    std::vector<std::string> args(argv, argv + argc);
    single_instance = shell::claim_single_instance(shell::single_instance_socket_path(),
                                                   shell::single_instance_lock_path(),
                                                   std::filesystem::current_path(ec).string(), args, launched_with);
    if (!single_instance) return 0;
    if (auto answered = answer_without_receiver(args)) return *answered;
  }
  tls::trust_extra_root_file(cfg->extra_ca);

#if defined(__linux__)
  // An empty WAYLAND_DISPLAY is no Wayland session to the injector's route choice, nor to a user
  // who cleared it to keep a program on X11; Qt would still try Wayland first (and with a
  // compositor on the default socket, put the tray and the window there). Both go by the same rule.
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland != nullptr && *wayland == '\0') {
    ::unsetenv("WAYLAND_DISPLAY");
  }
#endif
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(shell::qstring_of(build::product_name));
  QApplication::setApplicationVersion(shell::qstring_of(build::version));
  QGuiApplication::setDesktopFileName(shell::qstring_of(build::package_name));
  shell::open_main_thread_dispatch();

  auto runtime = std::make_unique<Runtime>();
  auto app = std::make_shared<shell::QtAppHandle>();
  // The handle on the relay supervisor's live connection: the tray's Sign out ends it, and a
  // sign-in or a wake from sleep has the supervisor connect afresh at once.
  auto relay = std::make_shared<RelayControl>();
  shell::ShellPageCommands commands(app, ctx, runtime->executor(), [relay] {
    log::info(log::kRelay, "relay.signed_in, connecting");
    relay->connect_with_new_token();
  });
  shell::MainWindow window(commands);  // the window "main", hidden until shown
  app->attach(&window);
  auto [phones, phones_error] = load_paired_phones();
  shell::PhonePairing pairing(phones, phones_error, cfg->api_base, cfg->session_id, auth, app);
  commands.attach_pairing(pairing);

  shell::ExitPolicy exit_policy([&window] { window.hide(); });
  // Launches that arrive before the setup below wait in the socket's backlog; they are taken after
  // it, so that its own show or hide does not undo theirs.
  std::optional<shell::SingleInstanceServer> second_launches;

  std::unique_ptr<shell::QtTray> tray;
  auto tray_notify = [&tray](std::string_view title, std::string_view text) {
    if (tray) tray->notify(title, text);
  };
  // The tray menu's items, also chosen from the window (where no tray shows the icon) and by
  // later launches (--pair, --sign-out, --quit).
  auto menu_event = [&](std::string_view id) {
    if (pairing.on_menu(id, tray_notify)) return;
    on_tray_menu_event(*app, ctx, id, [relay] { relay->end_connection(); });
  };
  commands.attach_menu(menu_event, [] { return shell::QtTray::shown(); });
  std::unique_ptr<shell::WakeWatch> wake_watch;
  std::shared_ptr<InjectBackend> backend;

  // The setup hook, once the event loop runs.
  auto setup = [&] {
    platform::use_accessory_activation_policy();
    auto built = shell::QtTray::build(ctx, [&](std::string_view id) {
      window.user_acted();
      menu_event(id);
    });
    if (!built) fatal("setup.failed", built.error());
    tray = std::move(*built);
    tray->add_pairing_items([&pairing] { return pairing.phones(); }, [&pairing] { return pairing.plaintext_allowed(); });

    auto [sender, receiver] = InjectQueue::create(runtime->executor(), kInjectQueueCapacity);
    backend = platform::make_desktop_backend(beside_auth_file(kPortalTokenFile));
    platform::set_user_notice(tray_notify);
    asio::co_spawn(runtime->executor(),
                   run_injector(app, std::move(receiver), perform_while_signed_in(auth, perform_with(backend))),
                   asio::detached);
    SupervisorOptions relay_options;
    relay_options.session.control = relay;
    relay_options.session.phones = phones;
    relay_options.session.on_paired = pairing.paired_callback();
    asio::co_spawn(runtime->executor(),
                   relay_supervisor(app, cfg, tray_state, auth, std::move(sender), std::move(relay_options)),
                   asio::detached);
    wake_watch = shell::watch_for_wake([relay] {
      log::info(log::kRelay, "relay.resumed");
      relay->reconnect_now();
    });

    const bool signed_in = auth->signed_in();
    if (!signed_in) {
      if (!launched_with.empty()) window.user_acted(launched_with);
      window.show_and_focus();
    } else {
      window.hide();
      platform::complete_activation(launched_with);
    }
    second_launches.emplace(*single_instance, [&](const std::vector<std::string>& args,
                                                  const platform::ActivationToken& activation) {
      window.user_acted(activation);
      if (has_option(args, shell::kServerChanged)) {
        log::info(log::kStartup, "heron.server_changed, starting again");
        start_again = true;
        QApplication::exit(0);
        return;
      }
      // `heron-receiver --pair`, `--sign-out`, `--quit`: as the tray's items.
      for (auto [option, id] : {std::pair{std::string_view(shell::kPairOption), shell::kMenuPair},
                                std::pair{kSignOutOption, kMenuSignOut}, std::pair{kQuitOption, kMenuQuit}}) {
        if (has_option(args, option)) {
          menu_event(id);
          return;
        }
      }
      window.show_and_focus();
    });
    if (!shell::QtTray::shown()) {
      tray->notify(kNoTrayTitle, kNoTrayText, kNoTrayOpen, [&window](const std::string& token) {
        // The desktop's token is of its own session's kind; the window program uses the one its
        // platform reads.
        window.user_acted(token.empty() ? platform::ActivationToken{} : platform::ActivationToken{token, token});
        window.show_and_focus();
      });
    }
    log::debug(log::kStartup, "heron.ready", {{"signed_in", signed_in}});
    if (std::find(argv + 1, argv + argc, std::string_view(shell::kPairOption)) != argv + argc) {
      pairing.on_menu(shell::kMenuPair, tray_notify);
    }
  };
  QMetaObject::invokeMethod(&qapp, setup, Qt::QueuedConnection);

  const int code = QApplication::exec();
  shell::close_main_thread_dispatch();
  // The background tasks live as long as the process: the runtime's threads stop here, before the
  // window and the tray they talk to go, and the tasks' frames are left as they are rather than
  // torn down one by one against each other's half-destroyed channels.
  runtime->context().stop();
  (void)runtime.release();
  return code;
}

}  // namespace

int run(int argc, char** argv) {
  const auto dumps = shell::keep_out_of_core_dumps();
  if (auto answered = shell::answer_command_line(argc, argv)) return *answered;  // --version, --help
  if (auto chosen = shell::choose_server_from_command_line(argc, argv)) return *chosen;  // --server
  bool start_again = false;
  const int code = run_receiver(argc, argv, start_again, dumps);
  // Everything of the old run is gone (window, tray, lock and socket): the same process becomes a
  // new receiver, with its output where it was.
  if (start_again) shell::exec_self(argv);
  return code;
}

}  // namespace heron
