// HTTPS for tests: a certificate made on the spot for one DNS name (its own CA), and a
// server on 127.0.0.1 that answers every request with 200 "secure" over TLS.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zelvo::test {

struct TestCertificate {
  std::string cert_pem, key_pem;
};

// A self-signed CA certificate for `dns_name` (in its subject and its SAN) with its key.
TestCertificate make_certificate(const std::string& dns_name);

class TlsServer {
 public:
  explicit TlsServer(const TestCertificate& cert);  // listening when constructed
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const;
  // How many TLS connections clients have opened, and the server name (SNI) each sent
  // ("" for none), in order.
  std::vector<std::string> server_names() const;
  // The request targets answered so far.
  std::vector<std::string> targets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::test
