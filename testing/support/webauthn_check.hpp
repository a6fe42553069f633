// A relying party's check of an ES256 assertion, through OpenSSL's own
// high-level interface rather than the authenticator's code: the signature
// over the authenticator data followed by the client data hash, verified
// with the P-256 public key the registration gave. Users link OpenSSL.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <span>
#include <vector>

namespace testing_support {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A P-256 public key from its uncompressed SEC1 point (0x04 || X || Y);
// null when the bytes are not such a point.
inline Pkey p256_public_key(std::span<const unsigned char> point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return Pkey(key);
}

// ECDSA-SHA256 verification of a DER signature.
inline bool es256_verify(EVP_PKEY* key, std::span<const unsigned char> message,
                         std::span<const unsigned char> der) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// The WebAuthn assertion check: the signature over authenticator data ||
// client data hash, under the registered public point.
inline bool assertion_verifies(std::span<const unsigned char> public_point,
                               std::span<const unsigned char> authenticator_data,
                               std::span<const unsigned char> client_data_hash,
                               std::span<const unsigned char> signature) {
  Pkey key = p256_public_key(public_point);
  if (!key) return false;
  std::vector<unsigned char> signed_data(authenticator_data.begin(), authenticator_data.end());
  signed_data.insert(signed_data.end(), client_data_hash.begin(), client_data_hash.end());
  return es256_verify(key.get(), signed_data, signature);
}

}  // namespace testing_support
