// The account's passkeys for the link: a registration stored as an item,
// listed for its relying party, and used for assertions that verify.
#include "vault_client/link_passkeys.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <string>
#include <vector>

#include "account_vault_double.hpp"
#include "expect_error.hpp"
#include "fake_clock.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/passkey.hpp"

namespace {

using account_session::AccountRecord;
using native_transport::PasskeyRegistration;
using testing_doubles::AccountVaultDouble;

// A 32-byte client data hash, base64url encoded; registration and assertion are refused for 31 or
// 33 bytes.
const std::string kHash = core::base64url_encode(std::vector<unsigned char>(32, 7));

// A registration for example.com with a 3-byte user handle and only COSE algorithm -7, which is
// ES256.
PasskeyRegistration registration(std::string rp_id = "example.com", std::string rp_name = "Example",
                                 std::string user = "alice") {
  PasskeyRegistration r;
  r.rp_id = std::move(rp_id);
  r.rp_name = std::move(rp_name);
  r.user_name = std::move(user);
  r.user_display_name = "Alice";
  r.user_handle = core::base64url_encode(std::vector<unsigned char>{1, 2, 3});
  r.client_data_hash = kHash;
  r.algorithms = {-7};
  return r;
}

// Verifies an ES256 signature over authenticator data + client data hash
// with the public key stored beside the passkey.
bool verifies(std::string_view public_key_b64, const std::string& auth_data_b64,
              const std::string& signature_b64) {
  auto key = core::base64url_decode(public_key_b64).value();
  auto auth = core::base64url_decode(auth_data_b64).value();
  auto sig = core::base64url_decode(signature_b64).value();
  auto hash = core::base64url_decode(kHash).value();
  // The signed message is the authenticator data followed by the client data hash, as WebAuthn
  // defines for assertions.
  std::vector<unsigned char> message(auth.data(), auth.data() + auth.size());
  message.insert(message.end(), hash.data(), hash.data() + hash.size());

  // Builds a P-256 EC public key from the stored raw point through OSSL_PARAM. If OpenSSL refuses
  // the key, the function returns false, so the test sees a failed verification.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(nullptr, EVP_PKEY_free);
  {
    EVP_PKEY* raw = nullptr;
    auto ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("group", const_cast<char*>("prime256v1"), 0),
        OSSL_PARAM_construct_octet_string("pub", key.data(), key.size()), OSSL_PARAM_END};
    if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)
      return false;
    pkey.reset(raw);
  }
  auto md =
      std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // EVP_DigestVerify hashes the message with SHA-256 and checks the signature in one call.
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(md.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

class PasskeysTest : public ::testing::Test {
 protected:
  // Registers and returns the new item id; on failure it records a test failure and returns an
  // empty string.
  std::string registered(PasskeyRegistration r = registration()) {
    auto made = passkey::register_passkey(account_, r, clock_);
    EXPECT_TRUE(made) << made.error();
    return made ? made->id : std::string();
  }
  // Titles of the candidates for rp_id in the returned order. A non-empty allowed list keeps only
  // those credential ids, and an empty list keeps every passkey of that rp id.
  std::vector<std::string> titles(std::string_view rp_id, std::vector<std::string> allowed = {}) {
    std::vector<std::string> out;
    auto rows = passkey::candidates(account_, rp_id, allowed);
    EXPECT_TRUE(rows) << rows.error();
    if (rows)
      for (const auto& row : *rows) out.emplace_back(row.title.view());
    return out;
  }

  testing_support::FakeClock clock_;
  AccountVaultDouble account_;
};

TEST_F(PasskeysTest, RegistrationStoresAPasskeyItemThatSignsForItsPage) {
  auto made = passkey::register_passkey(account_, registration(), clock_);
  ASSERT_TRUE(made) << made.error();
  // A new passkey item starts at revision 1.
  EXPECT_EQ(made->revision, 1);
  const AccountRecord& record = *account_.find(made->id)->record;
  // The item keeps kind passkey, the rp name as title, the user name as username and https plus
  // the rp id as url; created equals updated_at.
  EXPECT_EQ(record.kind, "passkey");
  EXPECT_EQ(record.title, "Example");
  EXPECT_EQ(record.username, "alice");
  EXPECT_EQ(record.url, "https://example.com");
  EXPECT_TRUE(record.notes.empty());
  EXPECT_EQ(record.updated_at, "2027-01-15T08:00:00.000Z");
  EXPECT_EQ(record.extra.at("created"), record.updated_at.view());
  EXPECT_EQ(record.extra.at("credential_id"), made->credential_id);
  // AQID is the base64url text of the bytes 1, 2, 3 in registration().
  EXPECT_EQ(record.extra.at("user_handle"), "AQID");
  EXPECT_EQ(record.extra.at("user_display_name"), "Alice");
  // The password field holds the private key, base64url encoded, kPrivateKeyBytes long.
  EXPECT_EQ(core::base64url_decode(record.password.view())->size(), passkey::kPrivateKeyBytes);

  auto rows = passkey::candidates(account_, "example.com", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].user_handle, "AQID");

  // Assertions for the page itself and for a subdomain page of the same
  // relying party; two of them carry the same zero counter.
  auto first = passkey::assert_passkey(account_, made->id, 1, kHash, "https://example.com");
  // The second origin is a subdomain of the relying party, which is accepted for the same passkey.
  auto second = passkey::assert_passkey(account_, made->id, 1, kHash, "https://login.example.com");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->credential_id, made->credential_id);
  EXPECT_EQ(first->authenticator_data, second->authenticator_data);
  auto auth = core::base64url_decode(first->authenticator_data).value();
  // Authenticator data is 32 bytes before the flags byte at index 32, then a four-byte signature
  // counter at indexes 33 to 36, which here is zero.
  ASSERT_EQ(auth.size(), passkey::kAssertionAuthDataBytes);
  EXPECT_EQ(auth[32], passkey::kAssertionFlags);
  EXPECT_EQ(auth[33] | auth[34] | auth[35] | auth[36], 0);
  // The signature verifies against the public key stored in the item's extra.
  EXPECT_TRUE(
      verifies(record.extra.at("public_key").view(), first->authenticator_data, first->signature));
}

TEST_F(PasskeysTest, AssertionIsBoundToThePageAndTheRevision) {
  const std::string id = registered();
  struct Case {
    std::string_view name;
    std::uint64_t revision;
    std::string hash;
    std::string_view top_origin;
    std::string_view error;
  } cases[] = {
      {"another site's page", 1, kHash, "https://attacker.example", passkey::passkey_changed},
      {"a host that merely ends alike", 1, kHash, "https://notexample.com",
       passkey::passkey_changed},
      {"stale revision", 2, kHash, "https://example.com", passkey::passkey_changed},
      {"31-byte hash", 1, core::base64url_encode(std::vector<unsigned char>(31, 1)),
       "https://example.com", passkey::invalid_request},
      {"33-byte hash", 1, core::base64url_encode(std::vector<unsigned char>(33, 1)),
       "https://example.com", passkey::invalid_request},
  };
  // Each case changes one input from a valid assertion. These are a host that is neither
  // example.com nor a subdomain of it, including one that only ends in the same letters, a
  // revision other than 1, and a hash of 31 or 33 bytes.
  for (const auto& c : cases)
    EXPECT_ERROR(passkey::assert_passkey(account_, id, c.revision, c.hash, c.top_origin), c.error)
        << c.name;

  // A plain login at the same url is not a passkey, so asserting with it is reported as a changed
  // passkey.
  AccountRecord login;
  login.title = core::SecretText("login");
  login.password = core::SecretText("pw");
  login.url = core::SecretText("https://example.com");
  const std::string not_passkey = account_.add(std::move(login));
  EXPECT_ERROR(passkey::assert_passkey(account_, not_passkey, 1, kHash, "https://example.com"),
               passkey::passkey_changed);
}

TEST_F(PasskeysTest, CandidatesOfExactlyTheRelyingParty) {
  registered(registration("example.com", "b"));
  registered(registration("example.com", "B"));
  const std::string a = registered(registration("example.com", "a"));
  registered(registration("login.example.com", "sub"));
  // Only passkeys of exactly example.com are listed, not the subdomain one, and titles sort in
  // byte order.
  EXPECT_EQ(titles("example.com"), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(titles("login.example.com"), std::vector<std::string>{"sub"});

  const std::string cred = std::string(account_.find(a)->record->extra.at("credential_id").view());
  EXPECT_EQ(titles("example.com", {cred}), std::vector<std::string>{"a"});
  // The allowed ids are compared as texts: padding or standard base64 never match.
  EXPECT_TRUE(titles("example.com", {cred + "="}).empty());
  // An rp id with upper-case letters is refused rather than lower-cased.
  EXPECT_ERROR(passkey::candidates(account_, "Example.com", {}), passkey::invalid_request);
}

TEST_F(PasskeysTest, RegistrationRules) {
  // A blank rp_name falls back to the rp id as the title.
  EXPECT_EQ(account_.find(registered(registration("example.com", "  \t ")))->record->title,
            "example.com");
  auto with = [](auto change) {
    PasskeyRegistration r = registration();
    change(r);
    return r;
  };
  // An empty algorithm list is accepted, and so is a list that contains -7 after another id; a
  // list of only -257 is refused below.
  EXPECT_TRUE(
      passkey::register_passkey(account_, with([](auto& r) { r.algorithms = {}; }), clock_));
  EXPECT_TRUE(passkey::register_passkey(account_, with([](auto& r) {
                                          r.algorithms = {-257, -7};
                                        }),
                                        clock_));
  // Each refused registration changes one field: an upper-case rp id, names of 201 and 301
  // characters, an empty or 65-byte user handle, or a hash that is not 32 bytes.
  const PasskeyRegistration refused[] = {
      with([](auto& r) { r.algorithms = {-257}; }),
      with([](auto& r) { r.rp_id = "Example.com"; }),
      with([](auto& r) { r.rp_name = std::string(201, 'n'); }),
      with([](auto& r) { r.user_name = std::string(301, 'u'); }),
      with([](auto& r) { r.user_handle = ""; }),
      with([](auto& r) { r.user_handle = core::base64url_encode(std::vector<unsigned char>(65)); }),
      with([](auto& r) {
        r.client_data_hash = core::base64url_encode(std::vector<unsigned char>(31));
      }),
      with([](auto& r) {
        r.client_data_hash = core::base64url_encode(std::vector<unsigned char>(33));
      }),
  };
  const std::size_t before = account_.size();
  for (const auto& r : refused)
    EXPECT_ERROR(passkey::register_passkey(account_, r, clock_), passkey::invalid_request);
  // Refused registrations add no item.
  EXPECT_EQ(account_.size(), before);

  // A sync error is returned as the error text of the registration.
  account_.sync_error = "network_unavailable";
  EXPECT_ERROR(passkey::register_passkey(account_, registration(), clock_), "network_unavailable");
  // A locked account gets the session_closed text from browser_account_fill.
  account_.is_unlocked = false;
  EXPECT_ERROR(passkey::register_passkey(account_, registration(), clock_),
               browser_account_fill::texts::session_closed);
}

}  // namespace
