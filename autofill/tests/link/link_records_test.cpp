// Reply rows as the client decodes them, and the sentence of every error.
#include "autofill/link_records.hpp"

#include <gtest/gtest.h>

#include "expect_error.hpp"
#include "link_print.hpp"

namespace autofill {
namespace {

// Parses the text and decodes it as candidate rows; text that is not JSON gives LinkError::bad(),
// just as a decoding failure does.
std::expected<std::vector<Candidate>, LinkError> candidates(std::string_view json) {
  auto value = record::parse(json);
  if (!value) return std::unexpected(LinkError::bad());
  return decode_candidates(*value);
}

TEST(LinkRecords, CandidateRowsDecodeOrFailAsAWhole) {
  // Unknown keys are ignored, the title keeps its spaces, and the revision reaches
  // 18446744073709551615, the largest unsigned 64-bit value.
  const std::string good =
      R"({"id":"a","revision":18446744073709551615,"title":" T ","username":"","origin":"https://x.com","future":[1]})";
  auto rows = candidates("[" + good + "]");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->at(0), (Candidate{"a", 18446744073709551615ULL, " T ", "", "https://x.com"}));

  // Refused rows: no title, a negative, fractional or string revision, 18446744073709551616, which
  // overflows 64 bits, and a numeric id. Each sits after a good row, so one bad row discards the
  // whole list.
  const std::string bad_rows[] = {
      R"({"id":"a","revision":1,"username":"","origin":"o"})",
      R"({"id":"a","revision":-1,"title":"t","username":"","origin":"o"})",
      R"({"id":"a","revision":1.5,"title":"t","username":"","origin":"o"})",
      R"({"id":"a","revision":"1","title":"t","username":"","origin":"o"})",
      R"({"id":"a","revision":18446744073709551616,"title":"t","username":"","origin":"o"})",
      R"({"id":1,"revision":1,"title":"t","username":"","origin":"o"})",
  };
  for (const std::string& row : bad_rows) {
    EXPECT_ERROR(candidates("[" + good + "," + row + "]"), LinkError::bad()) << row;
  }
  // A single object rather than an array is refused.
  EXPECT_ERROR(candidates(good), LinkError::bad());
}

TEST(LinkRecords, PasskeyRowsKeepTheirTexts) {
  // An empty user_handle is kept, and credential_id stays as its base64url text rather than being
  // decoded to bytes.
  auto value = record::parse(
      R"([{"id":"a","revision":0,"title":"T","user_name":"ann","user_handle":"","credential_id":"Y3JlZA","rp_id":"x.com"}])");
  ASSERT_TRUE(value.has_value());
  auto rows = decode_passkey_candidates(*value);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->at(0), (PasskeyCandidate{"a", 0, "T", "ann", "", "Y3JlZA", "x.com"}));
}

TEST(LinkRecords, EveryErrorHasItsSentence) {
  // Reasons are matched case-sensitively. signed_out shares the sentence of locked, while LOCKED,
  // unavailable and the empty reason fall back to the generic sentence, which quotes the reason in
  // parentheses.
  const std::pair<LinkError, std::string> cases[] = {
      {LinkError::io("超时"), "连接 Quillet 失败：超时"},
      {LinkError::denied("locked"), "Quillet 已锁定。"},
      {LinkError::denied("signed_out"), "Quillet 已锁定。"},
      {LinkError::denied("cancelled"), "已在 Quillet 中取消。"},
      {LinkError::denied("expired"), "确认超时了，请再试一次。"},
      {LinkError::denied("busy"), "Quillet 正在处理另一个请求，稍后再试。"},
      {LinkError::denied("rejected"), "已被 Quillet 拒绝。"},
      {LinkError::denied("LOCKED"), "Quillet 没有完成（LOCKED）。"},
      {LinkError::denied("unavailable"), "Quillet 没有完成（unavailable）。"},
      {LinkError::denied(""), "Quillet 没有完成（）。"},
      {LinkError::noDesktop(), "Quillet 没有在运行或已锁定。"},
      {LinkError::bad(), "Quillet 的回复无法识别。"},
  };
  for (const auto& [error, sentence] : cases) EXPECT_EQ(error.description(), sentence);
}

}  // namespace
}  // namespace autofill
