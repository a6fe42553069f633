#include "vault_client/link_reply_records.hpp"

namespace {

using native_transport::Reply;

// The own keys of each reply kind, in their written order.
template <class T>
struct Kind;

template <>
struct Kind<Reply::Candidates> {
  static constexpr std::string_view status = "candidates";
  static constexpr auto fields =
      std::tuple{record::field<&Reply::Candidates::candidates>("candidates")};
};
template <>
struct Kind<Reply::CredentialsReply> {
  static constexpr std::string_view status = "credentials";
  static constexpr auto fields =
      std::tuple{record::field<&Reply::CredentialsReply::credentials>("credentials")};
};
template <>
struct Kind<Reply::Denied> {
  static constexpr std::string_view status = "denied";
  static constexpr auto fields = std::tuple{record::field<&Reply::Denied::reason>("reason")};
};
template <>
struct Kind<Reply::Saved> {
  using R = Reply::Saved;
  static constexpr std::string_view status = "saved";
  static constexpr auto fields = std::tuple{
      record::field<&R::id>("id"),
      record::field<&R::revision>("revision"),
      record::field<&R::updated>("updated"),
  };
};
template <>
struct Kind<Reply::Mode1Pending> {
  static constexpr std::string_view status = "mode1_pending";
  static constexpr auto fields =
      std::tuple{record::field<&Reply::Mode1Pending::pending>("pending")};
};
template <>
struct Kind<Reply::SaveCheck> {
  using R = Reply::SaveCheck;
  static constexpr std::string_view status = "save_check";
  static constexpr auto fields = std::tuple{
      record::field<&R::existing>("existing"),
      record::field<&R::same_password>("same_password"),
  };
};
template <>
struct Kind<Reply::SaveTargets> {
  static constexpr std::string_view status = "save_targets";
  static constexpr auto fields = std::tuple{record::field<&Reply::SaveTargets::vaults>("vaults")};
};
template <>
struct Kind<Reply::OtpCandidates> {
  static constexpr std::string_view status = "otp_candidates";
  static constexpr auto fields =
      std::tuple{record::field<&Reply::OtpCandidates::candidates>("candidates")};
};
template <>
struct Kind<Reply::OtpCode> {
  using R = Reply::OtpCode;
  static constexpr std::string_view status = "otp_code";
  static constexpr auto fields = std::tuple{
      record::field<&R::code>("code"),
      record::field<&R::period>("period"),
      record::field<&R::remaining>("remaining"),
  };
};
template <>
struct Kind<Reply::PasskeyCandidates> {
  static constexpr std::string_view status = "passkey_candidates";
  static constexpr auto fields =
      std::tuple{record::field<&Reply::PasskeyCandidates::candidates>("candidates")};
};
template <>
struct Kind<Reply::PasskeyAssertion> {
  using R = Reply::PasskeyAssertion;
  static constexpr std::string_view status = "passkey_assertion";
  static constexpr auto fields = std::tuple{
      record::field<&R::credential_id>("credential_id"),
      record::field<&R::user_handle>("user_handle"),
      record::field<&R::authenticator_data>("authenticator_data"),
      record::field<&R::signature>("signature"),
  };
};
template <>
struct Kind<Reply::PasskeyRegistered> {
  using R = Reply::PasskeyRegistered;
  static constexpr std::string_view status = "passkey_registered";
  static constexpr auto fields = std::tuple{
      record::field<&R::id>("id"),
      record::field<&R::revision>("revision"),
      record::field<&R::credential_id>("credential_id"),
      record::field<&R::attestation_object>("attestation_object"),
  };
};
template <>
struct Kind<Reply::ChannelStatus> {
  using R = Reply::ChannelStatus;
  static constexpr std::string_view status = "channel_status";
  static constexpr auto fields = std::tuple{
      record::field<&R::state>("state"),
      record::field<&R::policy>("policy"),
  };
};

}  // namespace

namespace native_transport {

std::string_view Reply::status() const noexcept {
  return std::visit(
      [](const auto& kind) { return Kind<std::remove_cvref_t<decltype(kind)>>::status; }, body);
}

core::SecretText write_reply(const Reply& reply) {
  record::Writer w;
  w.begin_object();
  w.key("status");
  w.text(reply.status());
  w.key("format");
  w.unsigned_integer(reply.format);
  w.key("request_id");
  w.text(reply.request_id);
  std::visit(
      [&](const auto& kind) {
        std::apply(
            [&](const auto&... f) {
              ((w.key(f.key), record::write_value(w, kind.*(f.member))), ...);
            },
            Kind<std::remove_cvref_t<decltype(kind)>>::fields);
      },
      reply.body);
  w.end_object();
  return w.take();
}

}  // namespace native_transport
