// A throwaway certificate authority made with the openssl command for one test: a server
// certificate for 127.0.0.1 and localhost, and one for another host name, in a temporary folder
// that is removed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace heron::test {

class TlsCerts {
 public:
  // Throws when openssl fails.
  TlsCerts();
  ~TlsCerts();
  TlsCerts(const TlsCerts&) = delete;
  TlsCerts& operator=(const TlsCerts&) = delete;

  // The CA certificate as PEM text (what tls::set_extra_root takes).
  std::string ca_pem() const;
  const std::filesystem::path& ca_cert() const { return ca_cert_; }

  // heron-server flags serving the certificate for 127.0.0.1/localhost, or, with
  // `other_host`, the one for other.example (which a client of 127.0.0.1 must refuse).
  std::vector<std::string> devserver_args(bool other_host = false) const;

  static constexpr const char* kOtherHost = "other.example";

 private:
  std::filesystem::path dir_, ca_cert_;
};

}  // namespace heron::test
