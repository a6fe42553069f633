// The desktop program's three files: exact bytes, round trips, and what does
// not read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vault_client/desktop_files.hpp"
#include "vault_core/base64url.hpp"

namespace {

// True when the text parses as T at all; the parsed value is thrown away.
template <class T>
bool reads(const std::string& json) {
  return record::read<T>(json).has_value();
}

// Checks both directions: writing the value gives exactly this JSON, and reading the JSON gives
// back an equal value, so T needs operator==.
template <class T>
void expect_round_trip(const T& value, std::string_view json) {
  EXPECT_EQ(record::write(value).view(), json);
  auto back = record::read<T>(json);
  ASSERT_TRUE(back.has_value()) << json;
  EXPECT_EQ(*back, value);
}

// A Preference reads from the object with its keys in any order, or from the two-value array
// [version, directory], with whitespace around it. The directory must be a string and must not be
// null; missing, extra and repeated keys fail, and so does trailing text.
TEST(Preference, RoundTripAndRefusals) {
  // The quotes inside the directory must be written escaped as \".
  expect_round_trip(client::Preference{1, "/Users/ann/Vault \"A\""},
                    R"({"version":1,"directory":"/Users/ann/Vault \"A\""})");
  using client::Preference;
  EXPECT_TRUE(reads<Preference>(R"( [1,"/v"] )"));
  EXPECT_TRUE(reads<Preference>(R"({"directory":"/v","version":7})"));  // owner judges 7
  EXPECT_FALSE(reads<Preference>(R"([1])"));
  EXPECT_FALSE(reads<Preference>(R"([1,"/v",2])"));
  EXPECT_FALSE(reads<Preference>(R"({"version":1})"));
  EXPECT_FALSE(reads<Preference>(R"({"version":1,"directory":"/v","extra":0})"));
  EXPECT_FALSE(reads<Preference>(R"({"version":1,"directory":"/v","directory":"/v"})"));
  EXPECT_FALSE(reads<Preference>(R"({"version":1,"directory":null})"));
  EXPECT_FALSE(reads<Preference>(R"({"version":1,"directory":"/v"}x)"));
}

// The second case gives b.example before a.example but expects them written in the order a then b.
TEST(SettingsFile, RoundTripAndRefusals) {
  using browser_settings::SettingsFile;
  expect_round_trip(
      SettingsFile{1, "balanced", false, {}},
      R"({"version":1,"fill_level":"balanced","manual_start":false,"per_origin":{}})");
  expect_round_trip(
      SettingsFile{
          1, "strict", true, {{"https://b.example", "convenient"}, {"https://a.example", "x"}}},
      R"({"version":1,"fill_level":"strict","manual_start":true,"per_origin":)"
      R"({"https://a.example":"x","https://b.example":"convenient"}})");

  // Holds every key but per_origin, so each case below completes it or closes it early.
  const std::string head = R"({"version":1,"fill_level":"strict","manual_start":false,)";
  // A level text with a capital reads (its owner then ignores the file).
  EXPECT_TRUE(reads<SettingsFile>(
      R"({"version":1,"fill_level":"Strict","manual_start":false,"per_origin":{"o":"Balanced"}})"));
  EXPECT_FALSE(reads<SettingsFile>(head + R"("per_origin":null})"));
  EXPECT_FALSE(reads<SettingsFile>(head + R"("per_origin":{"o":1}})"));
  EXPECT_FALSE(reads<SettingsFile>(head + "}"));
  // manual_start must be a JSON boolean: neither 0 nor the string "true" reads.
  EXPECT_FALSE(reads<SettingsFile>(
      R"({"version":1,"fill_level":"strict","manual_start":0,"per_origin":{}})"));
  EXPECT_FALSE(reads<SettingsFile>(
      R"({"version":1,"fill_level":"strict","manual_start":"true","per_origin":{}})"));
  EXPECT_FALSE(reads<SettingsFile>(head + R"("per_origin":{},"theme":"dark"})"));
  // The array form needs all four values, per_origin included.
  EXPECT_TRUE(reads<SettingsFile>(R"([1,"strict",false,{}])"));
  EXPECT_FALSE(reads<SettingsFile>(R"([1,"strict",false])"));

  // A repeated origin keeps its later value.
  auto later = record::read<SettingsFile>(head + R"("per_origin":{"o":"strict","o":"balanced"}})");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->per_origin.at("o"), "balanced");
}

// Builds a record with every field set. The 125 sealed bytes encode, in unpadded base64url, to 41
// groups of four characters for the first 123 bytes plus three for the last 2, which is 167
// characters. The three-byte blob encodes to "AQID".
biometric::BiometricRecord sample_biometric() {
  std::vector<unsigned char> sealed(125);
  for (std::size_t i = 0; i < sealed.size(); ++i) sealed[i] = static_cast<unsigned char>(i * 7);
  const unsigned char blob[] = {1, 2, 3};
  biometric::BiometricRecord r;
  r.version = 1;
  r.email = "ann@example.com";
  r.origin = "https://accounts.example";
  r.key_blob = core::base64url_encode(blob);
  r.wrapped.text = core::base64url_encode(sealed);
  r.bundle = core::Envelope{2, "bm9uY2U", "Y2lwaGVy"};
  return r;
}

TEST(BiometricRecord, RoundTrip) {
  const auto r = sample_biometric();
  EXPECT_EQ(r.wrapped.text.size(), 167u);
  const std::string json = R"({"version":1,"email":"ann@example.com",)"
                           R"("origin":"https://accounts.example","key_blob":"AQID","wrapped":")" +
                           r.wrapped.text +
                           R"(","bundle":{"format":2,"nonce":"bm9uY2U","ciphertext":"Y2lwaGVy"}})";
  expect_round_trip(r, json);

  // In the array form the fields come by position and the bundle is itself an array [format,
  // nonce, ciphertext]; version 2 still reads.
  const std::string array = R"([2,"e","o","AQID",")" + r.wrapped.text + R"(",[2,"n","c"]])";
  auto from_array = record::read<biometric::BiometricRecord>(array);
  ASSERT_TRUE(from_array.has_value());
  EXPECT_EQ(from_array->version, 2u);  // the owner reports it as damaged
  EXPECT_EQ(from_array->bundle, (core::Envelope{2, "n", "c"}));
}

TEST(BiometricRecord, Refusals) {
  const std::string wrapped = sample_biometric().wrapped.text;
  // Builds the object form with the given wrapped and bundle texts; `more` is inserted just before
  // the closing brace to add keys.
  const auto doc = [](const std::string& w, const std::string& bundle,
                      const std::string& more = "") {
    return R"({"version":1,"email":"e","origin":"o","key_blob":"AQID","wrapped":")" + w +
           R"(","bundle":)" + bundle + more + "}";
  };
  const std::string bundle = R"({"format":2,"nonce":"n","ciphertext":"c"})";
  using biometric::BiometricRecord;
  EXPECT_TRUE(reads<BiometricRecord>(doc(wrapped, bundle)));
  // The wrapped text fails one character shorter or longer than the sample's 167, and also when
  // empty.
  EXPECT_FALSE(reads<BiometricRecord>(doc(wrapped.substr(1), bundle)));
  EXPECT_FALSE(reads<BiometricRecord>(doc(wrapped + "A", bundle)));
  EXPECT_FALSE(reads<BiometricRecord>(doc("", bundle)));
  EXPECT_FALSE(reads<BiometricRecord>(doc(wrapped, R"({"format":2,"ciphertext":"c"})")));
  EXPECT_FALSE(
      reads<BiometricRecord>(doc(wrapped, R"({"format":2,"nonce":"n","ciphertext":"c","x":1})")));
  EXPECT_FALSE(reads<BiometricRecord>(doc(wrapped, "null")));
  EXPECT_FALSE(reads<BiometricRecord>(doc(wrapped, bundle, R"(,"touch":true)")));
  // An array with no bundle at its end fails.
  EXPECT_FALSE(reads<BiometricRecord>(R"([1,"e","o","AQID",")" + wrapped + R"("])"));
}

}  // namespace
