#include "phone_app.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <span>
#include <vector>

namespace heron::server {
namespace embedded {
std::span<const std::uint8_t> phone_page();
std::span<const std::uint8_t> app_js();
std::span<const std::uint8_t> app_css();
std::span<const std::uint8_t> service_worker();
std::span<const std::uint8_t> manifest();
std::span<const std::uint8_t> icon_svg();
std::span<const std::uint8_t> icon_256();
std::span<const std::uint8_t> icon_512();
std::span<const std::uint8_t> seal_mjs();
std::span<const std::uint8_t> sodium_wrappers_mjs();
std::span<const std::uint8_t> sodium_mjs();
}  // namespace embedded

namespace {

namespace json = boost::json;

// Where the page's scripts go, and the placeholders the build's files carry for what only the
// server knows (the digests and the version).
constexpr std::string_view kScriptsMark = "<!--heron:scripts-->";
constexpr std::string_view kVersionMark = "__HERON_VERSION__";
constexpr std::string_view kShellMark = R"(["__HERON_SHELL__"])";
constexpr std::string_view kJs = "text/javascript; charset=utf-8";

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string base64(std::span<const unsigned char> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string digest(const EVP_MD* md, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, md, nullptr);
  return base64({out.data(), n});
}

void replace_all(std::string& text, std::string_view mark, std::string_view with) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + with.size())) {
    text.replace(at, mark.size(), with);
  }
}

}  // namespace

std::string integrity_of(std::string_view bytes) { return "sha384-" + digest(EVP_sha384(), bytes); }

PhoneApp::PhoneApp(std::string_view salt) {
  // The modules, each pinned by its digest in the import map; the libsodium builds are the npm
  // package's, as package-lock.json pins them.
  const std::vector<std::pair<std::string, std::string>> modules = {
      {"/app.js", text_of(embedded::app_js())},
      {"/seal.mjs", text_of(embedded::seal_mjs())},
      {"/vendor/libsodium-wrappers.mjs", text_of(embedded::sodium_wrappers_mjs())},
      {"/vendor/libsodium.mjs", text_of(embedded::sodium_mjs())},
  };
  json::object integrity;
  for (auto& [path, body] : modules) {
    integrity[path] = integrity_of(body);
    files_[path] = {std::string(kJs), body};
  }
  files_["/app.css"] = {"text/css; charset=utf-8", text_of(embedded::app_css())};
  files_["/manifest.webmanifest"] = {"application/manifest+json", text_of(embedded::manifest())};
  files_["/icon.svg"] = {"image/svg+xml", text_of(embedded::icon_svg())};
  files_["/icon-256.png"] = {"image/png", text_of(embedded::icon_256())};
  files_["/icon-512.png"] = {"image/png", text_of(embedded::icon_512())};

  // The import map resolves the bare names the modules use and carries every module's digest.
  json::object map{{"imports", json::object{{"libsodium-wrappers", "/vendor/libsodium-wrappers.mjs"},
                                            {"libsodium", "/vendor/libsodium.mjs"}}},
                   {"integrity", integrity}};
  const std::string import_map = json::serialize(map);
  std::string scripts = "<script type=\"importmap\">" + import_map + "</script>\n<script type=\"module\" src=\"/app.js\" integrity=\"" +
                        integrity_of(files_["/app.js"].body) + "\"></script>";

  // The app's version: every file the page is made of, and the service worker's own text.
  std::string everything(salt);
  const std::string worker_template = text_of(embedded::service_worker());
  const std::string page_template = text_of(embedded::phone_page());
  for (auto& [path, file] : files_) everything += path + "\n" + integrity_of(file.body) + "\n";
  everything += integrity_of(worker_template) + integrity_of(page_template);
  version_ = digest(EVP_sha256(), everything).substr(0, 16);
  for (auto& c : version_) {
    if (c == '+' || c == '/') c = '-';
  }

  std::string page = page_template;
  replace_all(page, kScriptsMark, scripts);
  replace_all(page, kVersionMark, version_);
  files_["/"] = {"text/html; charset=utf-8", page};

  // The service worker caches the shell: the page and every file above.
  json::array shell;
  for (auto& [path, file] : files_) shell.emplace_back(path);
  std::string worker = worker_template;
  replace_all(worker, kVersionMark, version_);
  replace_all(worker, kShellMark, json::serialize(shell));
  files_["/sw.js"] = {std::string(kJs), worker};

  // Scripts: only this server's, and the import map by its digest; libsodium compiles its
  // WebAssembly, which needs 'wasm-unsafe-eval' (and nothing that evaluates strings).
  policy_ = "default-src 'none'; script-src 'self' 'sha256-" + digest(EVP_sha256(), import_map) +
            "' 'wasm-unsafe-eval'; style-src 'self'; connect-src 'self'; img-src 'self' data:; manifest-src 'self'; "
            "worker-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

const AppFile* PhoneApp::find(std::string_view path) const {
  if (path == "/index.html") path = "/";
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace heron::server
