#include "lib/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ip/address.hpp>

#include "lib/atomic_file.hpp"
#include "lib/log.hpp"
#include <cstdint>
#include <mutex>
#include <span>

// The bytes of HERON_CA_BUNDLE, generated at build time.
namespace heron::tls::embedded {
std::span<const std::uint8_t> ca_bundle();
}

namespace heron::tls {
namespace {

std::string openssl_error(std::string_view what) {
  std::string text(what);
  if (auto code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// Adds every certificate of a PEM text to the store; the number added, or an error when the text
// holds none or one does not parse.
std::expected<int, std::string> add_pem(X509_STORE* store, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected(openssl_error("cannot read PEM"));
  int added = 0;
  for (;;) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      // The same root twice in a bundle is harmless.
      auto reason = ERR_GET_REASON(ERR_peek_last_error());
      if (reason != X509_R_CERT_ALREADY_IN_HASH_TABLE) return std::unexpected(openssl_error("cannot add root"));
      ERR_clear_error();
    }
    ++added;
  }
  // Reading stops with "no start line" at the end of the text; anything else is a broken entry.
  auto last = ERR_peek_last_error();
  if (last && ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return std::unexpected(openssl_error("bad PEM"));
  ERR_clear_error();
  if (added == 0) return std::unexpected(std::string("no certificate in PEM"));
  return added;
}

std::mutex g_mutex;
std::string g_extra_root;
std::shared_ptr<ssl::context> g_context;

}  // namespace

bool is_ip_address(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

std::expected<std::shared_ptr<ssl::context>, std::string> make_client_context(std::string_view extra_root_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  auto* store = SSL_CTX_get_cert_store(ctx->native_handle());
  auto bundle = embedded::ca_bundle();
  if (auto r = add_pem(store, {reinterpret_cast<const char*>(bundle.data()), bundle.size()}); !r) {
    return std::unexpected("compiled-in roots: " + r.error());
  }
  if (!extra_root_pem.empty()) {
    if (auto r = add_pem(store, extra_root_pem); !r) return std::unexpected("extra root: " + r.error());
  }
  return ctx;
}

std::shared_ptr<ssl::context> client_context() {
  std::lock_guard lock(g_mutex);
  if (!g_context) {
    if (auto ctx = make_client_context(g_extra_root)) g_context = *ctx;
  }
  return g_context;
}

std::expected<void, std::string> set_extra_root(std::string pem) {
  auto ctx = make_client_context(pem);
  if (!ctx) return std::unexpected(ctx.error());
  std::lock_guard lock(g_mutex);
  g_extra_root = std::move(pem);
  g_context = *ctx;
  return {};
}

void trust_extra_root_file(const std::string& path) {
  if (path.empty()) return;
  auto pem = read_whole_file(path);
  if (!pem || pem->empty()) {
    log::warn(log::kStartup, "tls.extra_root_failed", {{"path", path}, {"error", "cannot read the file"}});
    return;
  }
  if (auto r = set_extra_root(std::move(*pem)); !r) {
    log::warn(log::kStartup, "tls.extra_root_failed", {{"path", path}, {"error", r.error()}});
    return;
  }
  log::info(log::kStartup, "tls.extra_root", {{"path", path}});
}

}  // namespace heron::tls
