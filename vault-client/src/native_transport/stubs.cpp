// Placeholders until each family lands: every operation fails cleanly.
#include "vault_client/link_endpoint.hpp"
#include "vault_client/link_reply.hpp"

namespace {
// Builds the one error that the failing operations below return: an unexpected holding a
// std::string copy of native_transport::format_text. Callers therefore see the same message
// whichever operation they called.
std::unexpected<std::string> fail() {
  return std::unexpected(std::string(native_transport::format_text));
}
}  // namespace

namespace browser_fill {
// Refuses every target unconditionally, whatever its contents.
std::expected<void, std::string> BrowserTarget::validate() const {
  return fail();
}
std::expected<std::string, std::string> parse_origin(std::string_view) {
  return fail();
}
// These predicates answer false rather than an error, so any check built on them rejects its
// input.
bool same_site(std::string_view, std::string_view) {
  return false;
}
bool is_canonical_uuid(std::string_view) {
  return false;
}
}  // namespace browser_fill

namespace browser_account_fill {
// This conversion does real work. It clones the title, username, password and url from the wire
// record into a brace initializer, so the order must match SaveEntry's member order.
SaveEntry SaveEntry::from_wire(const native_transport::SaveEntryWire& w) {
  return {w.title.clone(), w.username.clone(), w.password.clone(), w.url.clone()};
}
std::expected<void, std::string> SaveEntry::validate() const {
  return fail();
}
std::expected<void, std::string> validate_entry(const native_transport::SaveEntryWire&) {
  return fail();
}
}  // namespace browser_account_fill

namespace native_transport {
// Both base64url checks and the relying-party match reject every input, whatever bound or target
// is given.
bool is_base64url_within(std::string_view, std::size_t) {
  return false;
}
bool is_base64url_32(std::string_view) {
  return false;
}
bool rp_id_matches_target(std::string_view, std::string_view) {
  return false;
}
std::expected<Query, std::string> Query::parse(std::span<const unsigned char>) {
  return fail();
}
// Returns a default-constructed Query and ignores the wire query passed by value.
Query Query::from_wire(WireQuery) {
  return {};
}
std::expected<void, std::string> Query::validate() const {
  return fail();
}

// Each builder returns fail() directly, so Reply::Built has to be constructible from a
// std::unexpected<std::string>.
Reply::Built Reply::candidates(const Query&, std::vector<Candidate>) {
  return fail();
}
Reply::Built Reply::candidates(const Query&, std::span<const browser_fill::FillCandidate>) {
  return fail();
}
Reply::Built Reply::save_check(const Query&, std::optional<std::string_view>, bool) {
  return fail();
}
Reply::Built Reply::save_targets(const Query&, std::span<const SaveTarget>) {
  return fail();
}
Reply::Built Reply::mode1_pending(const Query&, std::span<const browser_mode1::Mode1PendingMeta>) {
  return fail();
}
Reply::Built Reply::channel_status(const Query&, ChannelState,
                                   std::optional<browser_settings::FillLevel>) {
  return fail();
}
Reply::Built Reply::otp_candidates(const Query&, std::span<const OtpRow>) {
  return fail();
}
Reply::Built Reply::otp_code(const Query&, core::SecretText, std::uint64_t, std::uint64_t) {
  return fail();
}
Reply::Built Reply::passkey_candidates(const Query&, std::span<const PasskeyRowInput>) {
  return fail();
}
Reply::Built Reply::passkey_assertion(const Query&, std::string, std::string, std::string,
                                      std::string) {
  return fail();
}
Reply::Built Reply::passkey_registered(const Query&, std::string, std::string, std::string,
                                       std::int32_t) {
  return fail();
}
// Unlike the builders around it, a denial is real. It copies the query's format and its target's
// request_id and carries the reason in the Denied alternative.
Reply Reply::denied(const Query& q, DenyReason r) {
  return Reply{q.format, q.target.request_id, Reply::Denied{r}};
}
std::expected<void, std::string> Reply::check(const Query&) const {
  return fail();
}
std::expected<core::SecretBytes, std::string> Reply::encode(const Query&) const {
  return fail();
}
}  // namespace native_transport

namespace native_transport::unix_transport {
std::expected<std::filesystem::path, std::string> home_directory() {
  return fail();
}
std::expected<std::filesystem::path, std::string> installed_directory() {
  return fail();
}
// This overload is not a failure: it returns the given home path unchanged, with nothing appended.
std::filesystem::path installed_directory(const std::filesystem::path& home) {
  return home;
}
std::expected<std::filesystem::path, std::string> autofill_directory() {
  return fail();
}
std::expected<std::filesystem::path, std::string> autofill_directory(const std::filesystem::path&) {
  return fail();
}
std::expected<FileId, std::string> check_link_directory(const std::filesystem::path&) {
  return fail();
}
std::expected<FileId, std::string> check_socket_file(const std::filesystem::path&) {
  return fail();
}
std::expected<void, std::string> remove_stale_socket(const std::filesystem::path&) {
  return fail();
}
// Rvalue-qualified, so the caller must std::move the ReceiverClose to wait on it.
std::expected<void, std::string> ReceiverClose::wait() && {
  return fail();
}
std::expected<void, std::string> LocalRequest::check_live() const {
  return fail();
}
std::expected<ReceiverClose, std::string> LocalRequest::receiver_close() const {
  return fail();
}
// Rvalue-qualified: replying consumes the request, here without sending anything.
std::expected<void, std::string> LocalRequest::reply(Reply) && {
  return fail();
}
std::expected<LocalEndpoint, std::string> LocalEndpoint::bind(const std::filesystem::path&,
                                                              const platform::Clock&) {
  return fail();
}
// Moves the two paths, the listener and the lock, and copies the two ids, the directory-created
// flag and the clock. It then marks the source as moved from.
LocalEndpoint::LocalEndpoint(LocalEndpoint&& o) noexcept
    : directory_(std::move(o.directory_)),
      socket_path_(std::move(o.socket_path_)),
      directory_id_(o.directory_id_),
      socket_id_(o.socket_id_),
      listener_(std::move(o.listener_)),
      lock_(std::move(o.lock_)),
      created_directory_(o.created_directory_),
      clock_(o.clock_) {
  o.moved_from_ = true;
}
LocalEndpoint::~LocalEndpoint() = default;
std::expected<void, std::string> LocalEndpoint::check() const {
  return fail();
}
std::expected<LocalRequest, std::string> LocalEndpoint::accept_ready(const Deadline&) {
  return fail();
}
}  // namespace native_transport::unix_transport
