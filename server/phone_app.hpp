// The phone app's files as the server serves them: compiled in, with the page's import map naming
// every script's digest (Subresource Integrity), the Content-Security-Policy that admits only those
// scripts, and a version that changes with any file, so an installed app's service worker sees an
// update.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace heron::server {

struct AppFile {
  std::string type;  // the Content-Type
  std::string body;
};

class PhoneApp {
 public:
  // `salt` changes the version without changing a file (the development mode's tests of updates).
  explicit PhoneApp(std::string_view salt = {});

  // The file served at `path` ("/" is the page), or nullptr.
  const AppFile* find(std::string_view path) const;
  // The page's Content-Security-Policy.
  const std::string& policy() const { return policy_; }
  const std::string& version() const { return version_; }

 private:
  std::map<std::string, AppFile, std::less<>> files_;
  std::string policy_, version_;
};

// "sha384-…": the integrity value of `bytes`.
std::string integrity_of(std::string_view bytes);

}  // namespace heron::server
