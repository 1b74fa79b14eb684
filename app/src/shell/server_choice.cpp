#include "shell/server_choice.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "auth/credential_file.hpp"
#include "auth/http_client.hpp"
#include "lib/atomic_file.hpp"
#include "lib/config.hpp"
#include "lib/tls.hpp"
#include "shell/single_instance.hpp"

namespace heron::shell {
namespace {

constexpr HttpLimits kCheckLimits{std::chrono::seconds(10), std::chrono::seconds(10)};

int fail(const std::string& why) {
  std::fprintf(stderr, "heron-receiver: %s\n", why.c_str());
  return 1;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

// The server's base URL checked for form: http only to this machine (tokens would cross the
// network in the clear otherwise), no path.
std::expected<ServerChoice, std::string> choice_from_url(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || u->host().empty()) return std::unexpected("--server needs an address such as https://heron.example.org");
  const bool secure = u->scheme() == "https";
  if (!secure && u->scheme() != "http") return std::unexpected("--server takes an https:// address");
  if (!secure && !is_loopback_host(u->host())) {
    return std::unexpected("--server " + std::string(url) + ": plain http only to this computer; use https");
  }
  if (!u->encoded_path().empty() && u->encoded_path() != "/") {
    return std::unexpected("--server takes the server's address without a path");
  }
  std::string origin = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  return ServerChoice{origin, std::string(secure ? "wss://" : "ws://") + std::string(u->encoded_host_and_port()) + "/ws",
                      ""};
}

// Whether a Heron server answers at `api_base`: /healthz over a connection verified like the
// receiver's own.
std::expected<void, std::string> check_server(const std::string& api_base) {
  boost::asio::io_context ctx;
  auto answer = boost::asio::co_spawn(ctx, get(api_base + "/healthz", kCheckLimits), boost::asio::use_future);
  ctx.run();
  auto reply = answer.get();
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200 || reply->body.find("\"status\":\"ok\"") == std::string::npos) {
    return std::unexpected("it answered, but not as a Heron server does (HTTP " + std::to_string(reply->status) + ")");
  }
  return {};
}

}  // namespace

std::optional<int> choose_server_from_command_line(int argc, char** argv) {
  std::optional<std::string> url, ca;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--server" || a == "--ca") && i + 1 >= argc) return fail(std::string(a) + " needs a value");
    if (a == "--server") url = argv[++i];
    else if (a == "--ca") ca = argv[++i];
  }
  if (!url) {
    if (ca) return fail("--ca goes with --server");
    return std::nullopt;
  }
  auto choice = choice_from_url(*url);
  if (!choice) return fail(choice.error());
  auto path = server_choice_path();
  if (!path) return fail("no HOME: nowhere to remember the server");

  std::string ca_pem;
  if (ca) {
    auto text = read_whole_file(*ca);
    if (!text || text->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return fail("--ca " + *ca + ": no PEM certificate there");
    }
    ca_pem = *text;
    tls::trust_extra_root_file(*ca);
  }
  if (auto ok = check_server(choice->api_base); !ok) {
    return fail("no Heron server at " + choice->api_base + ": " + ok.error() + "; nothing changed");
  }

  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail("cannot create " + path->parent_path().string() + ": " + ec.message());
  if (ca) {
    // A copy of the authority beside the choice: the file given may be a download that goes away.
    choice->extra_ca = (path->parent_path() / "server-ca.pem").string();
    if (auto w = write_file_atomically(choice->extra_ca, choice->extra_ca + ".tmp", ca_pem); !w) {
      return fail("cannot save " + choice->extra_ca + ": " + w.error());
    }
    ::chmod(choice->extra_ca.c_str(), 0644);
  }
  std::optional<ServerChoice> previous;
  if (auto text = read_whole_file(*path)) previous = decode_server_choice(*text);
  if (auto w = write_file_atomically(*path, path->string() + ".tmp", encode_server_choice(*choice)); !w) {
    return fail("cannot save " + path->string() + ": " + w.error());
  }
  // The stored sign-in was given by the old server; the new one would refuse it.
  const bool other_server = !previous || previous->api_base != choice->api_base;
  if (other_server) clear_stored_auth();

  std::printf("heron-receiver: using the server at %s (saved in %s)%s\n", choice->api_base.c_str(), path->c_str(),
              other_server ? "; sign in to it in the receiver's window" : "");
  if (auto lock = single_instance_lock_path(); lock && receiver_is_running(*lock)) {
    std::error_code cwd_ec;
    auto handed_over = !claim_single_instance(single_instance_socket_path(), lock,
                                              std::filesystem::current_path(cwd_ec).string(), {argv[0], kServerChanged});
    std::printf(handed_over ? "heron-receiver: the running receiver starts again with it\n"
                            : "heron-receiver: start Heron to use it\n");
  }
  return 0;
}

void exec_self(char** argv) {
#if defined(__linux__)
  ::execv("/proc/self/exe", argv);
#else
  ::execvp(argv[0], argv);
#endif
  std::fprintf(stderr, "heron-receiver: cannot start again (%s); start Heron to use the new server\n",
               std::strerror(errno));
}

}  // namespace heron::shell
