// A certificate authority and a server certificate for 127.0.0.1, made fresh
// at test time (P-256 keys), so HTTPS doubles run with real verification; or,
// for a double that must be refused, a certificate by the same authority for
// another host name.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace testing_doubles {

struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct TestPki {
  CertPtr ca_cert;
  KeyPtr ca_key;
  std::string ca_pem;  // what a client adds to its trusted roots
  CertPtr server_cert;
  KeyPtr server_key;
};

enum class ServerName { loopback, other_host };

// Throws std::runtime_error when OpenSSL fails (tests only).
TestPki make_test_pki(ServerName name = ServerName::loopback);

}  // namespace testing_doubles
