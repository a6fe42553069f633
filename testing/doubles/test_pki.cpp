/*
 * Builds a throwaway PKI in memory with OpenSSL: fresh P-256 keys, a self-signed CA and a server
 * certificate signed by it, returned as owning pointers plus the CA in PEM. new_cert makes either
 * kind of certificate, depending on whether an issuer is given, and add_extension fills in v3
 * extensions with the issuer in context. Any failing OpenSSL call throws through check.
 */
#include "test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace testing_doubles {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are both set so that "hash" and "keyid:always" can be computed; the public
  // key must already be on the certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

CertPtr new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                 const char* alt_name = "IP:127.0.0.1") {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate");
  // Version value 2 means X.509 v3, which extensions require.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the 16-byte serial a positive ASN.1 integer.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
        "serial number");
  BN_free(bn);
  // Valid from an hour in the past, to allow for clock skew, until seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) == 1,
        "subject");
  // With no issuer, the certificate signs itself: its issuer name is its own subject, and the
  // caller passes its own key as issuer_key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  if (issuer == nullptr) {
    // The CA is marked CA:TRUE and may sign certificates; the server certificate below is marked
    // non-CA, for server authentication, with the alternative name that host name checks use.
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_name);
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signature");
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

}  // namespace

TestPki make_test_pki(ServerName name) {
  TestPki pki;
  pki.ca_key = new_key();
  pki.ca_cert = new_cert(pki.ca_key.get(), "Quillet test CA", nullptr, pki.ca_key.get());
  pki.ca_pem = to_pem(pki.ca_cert.get());
  pki.server_key = new_key();
  const bool loopback = name == ServerName::loopback;
  // other_host keeps the same CA, so a client that trusts ca_pem refuses this certificate only
  // because the name does not match.
  pki.server_cert = new_cert(pki.server_key.get(), loopback ? "127.0.0.1" : "elsewhere.example",
                             pki.ca_cert.get(), pki.ca_key.get(),
                             loopback ? "IP:127.0.0.1" : "DNS:elsewhere.example");
  return pki;
}

}  // namespace testing_doubles
