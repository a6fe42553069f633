/*
 * Maps named record fields onto Candidate and PasskeyCandidate, turns each LinkError into
 * user-facing text, and decodes record values into lists of either row type. Both list decoders
 * share one template, so a read failure of either kind becomes the same LinkError::bad.
 */
#include "autofill/link_records.hpp"

#include "vault_core/record.hpp"

template <>
struct record::Schema<autofill::Candidate> {
  using R = autofill::Candidate;
  // Only the listed keys are read into the struct; any other key in a row does not fail the read.
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),         field<&R::revision>("revision"),
      field<&R::title>("title"),   field<&R::username>("username"),
      field<&R::origin>("origin"),
  };
};

template <>
struct record::Schema<autofill::PasskeyCandidate> {
  using R = autofill::PasskeyCandidate;
  static constexpr auto unknown_keys = UnknownKeys::ignored;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      field<&R::id>("id"),
      field<&R::revision>("revision"),
      field<&R::title>("title"),
      field<&R::user_name>("user_name"),
      field<&R::user_handle>("user_handle"),
      field<&R::credential_id>("credential_id"),
      field<&R::rp_id>("rp_id"),
  };
};

namespace autofill {

// For io, the detail is appended to a fixed prefix. For denied, known detail codes get fixed text
// and any other code is shown in parentheses. For bad, the switch is left and the generic
// unrecognized-reply text is returned.
std::string LinkError::description() const {
  switch (kind_) {
    case Case::io:
      return "连接 Quillet 失败：" + detail_;
    case Case::denied:
      // The locked/signed_out pair is the same one the model's load treats as a locked phase.
      if (detail_ == "locked" || detail_ == "signed_out") return "Quillet 已锁定。";
      if (detail_ == "cancelled") return "已在 Quillet 中取消。";
      if (detail_ == "expired") return "确认超时了，请再试一次。";
      if (detail_ == "busy") return "Quillet 正在处理另一个请求，稍后再试。";
      if (detail_ == "rejected") return "已被 Quillet 拒绝。";
      return "Quillet 没有完成（" + detail_ + "）。";
    case Case::noDesktop:
      return "Quillet 没有在运行或已锁定。";
    case Case::bad:
      break;
  }
  return "Quillet 的回复无法识别。";
}

namespace {

// The whole vector is read in one call, so one malformed row fails the entire list, and the
// reader's own error is replaced by LinkError::bad.
template <class Row>
std::expected<std::vector<Row>, LinkError> decode_rows(const record::Value& value) {
  auto rows = record::read<std::vector<Row>>(value);
  if (!rows) return std::unexpected(LinkError::bad());
  return std::move(*rows);
}

}  // namespace

std::expected<std::vector<Candidate>, LinkError> decode_candidates(const record::Value& rows) {
  return decode_rows<Candidate>(rows);
}

std::expected<std::vector<PasskeyCandidate>, LinkError> decode_passkey_candidates(
    const record::Value& rows) {
  return decode_rows<PasskeyCandidate>(rows);
}

}  // namespace autofill
