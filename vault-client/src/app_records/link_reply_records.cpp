/*
 * Reads and writes the JSON replies of the native transport. Each alternative of `Reply::Body` has
 * a `Kind` entry that gives its status word and its own member table. `read_reply_value` first
 * finds the status, either as the "status" member of an object or as the first element of an
 * array. It then selects the matching alternative and builds one `Slot` per header and body
 * member. The rest is read either by key or by position. `read_strict` recurses through optionals,
 * vectors, enum names and schema records, refusing unknown, duplicate or missing required members.
 * `write_reply` writes only the object form: status, format and request_id first, then the body
 * members in table order.
 */
#include "vault_client/link_reply_records.hpp"

#include <algorithm>
#include <functional>

namespace {

using native_transport::Reply;

// The own keys of each reply kind, in their written order.
template <class T>
struct Kind;

// `select_kind` compares the incoming status word against these strings in variant order, so the
// word alone decides the alternative. Each fields tuple gives the key order `write_reply` emits.
// It also gives the positional order of an array reply after its three header elements.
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
  // In array form a saved reply is [status, format, request_id, id, revision, updated], because
  // the header slots are added before these three.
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
  // Array readers depend on this order: credential_id, user_handle, authenticator_data, then
  // signature, in elements 3 to 6.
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

// ---------------------------------------------------------------- reading

using record::Value;

// `read_strict` and `add_slots` use these traits to pick a branch or set a slot's optional flag;
// `is_vector` matches any allocator.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// The members of a record in the order its array form lists them.
template <class T>
struct ReadOrder {
  // By default the positional order is the schema's own table, taken by reference.
  static constexpr const auto& fields = record::Schema<T>::fields;
};
// Credentials are declared with the document id third (they are written with
// it last).
template <>
struct ReadOrder<native_transport::Credentials> {
  using R = native_transport::Credentials;
  // Only array reading depends on this order; object reading matches keys by name, so both
  // spellings of a credentials record are accepted.
  static constexpr auto fields = std::tuple{
      record::field<&R::id>("id"),
      record::field<&R::revision>("revision"),
      record::field<&R::document_id>("document_id"),
      record::field<&R::origin>("origin"),
      record::field<&R::username>("username"),
      record::field<&R::password>("password"),
  };
};

// One member a reader expects: an optional one may be null or left out.
struct Slot {
  // Compared against each object key and used only for lookup.
  std::string_view key;
  // An optional slot may be absent from an object, but in array form it still needs an element,
  // which may be null.
  bool optional = false;
  // Writes straight into the owner's member through a captured reference, so a slot must not
  // outlive the object it was built for.
  std::function<bool(const Value&)> read;
};

template <class T>
bool read_strict(const Value& value, T& out);

template <class Owner, class Fields>
void add_slots(std::vector<Slot>& slots, Owner& owner, const Fields& fields) {
  // The comma fold pushes one slot per field, left to right, so slot order equals table order. The
  // owner is captured by reference and the member pointer by value.
  std::apply(
      [&](const auto&... f) {
        (slots.push_back(
             Slot{f.key, is_optional<typename std::remove_cvref_t<decltype(f)>::value_type>::value,
                  [&owner, member = f.member](const Value& v) {
                    return read_strict(v, owner.*member);
                  }}),
         ...);
      },
      fields);
}

// Exactly the slots' keys, none twice, every required one present. `tag`
// names a key read elsewhere (the status word), passed over here.
bool read_members(const Value& object, std::span<const Slot> slots, std::string_view tag = {}) {
  // `seen` is indexed like `slots`. A key that appears twice fails even when its slot is optional.
  std::vector<bool> seen(slots.size());
  for (const auto& member : object.members()) {
    const std::string_view key(member.key.data(), member.key.size());
    // An empty tag skips nothing. Example: with tag "status", the object {"status":…, "format":2,
    // "request_id":"a", "pending":…} checks only the last three keys.
    if (!tag.empty() && key == tag) continue;
    const auto it =
        std::find_if(slots.begin(), slots.end(), [&](const Slot& slot) { return slot.key == key; });
    // Any key without a slot refuses the whole object.
    if (it == slots.end()) return false;
    const auto i = static_cast<std::size_t>(it - slots.begin());
    // The read runs before the member is marked. A failed read stops at once and may leave the
    // owner partly filled.
    if (seen[i] || !it->read(member.value)) return false;
    seen[i] = true;
  }
  // An optional slot that was never seen keeps whatever its member held before.
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (!seen[i] && !slots[i].optional) return false;
  return true;
}

// One value for every slot, in order, and nothing more.
bool read_elements(std::span<const Value> elements, std::span<const Slot> slots) {
  // Example: a saved reply needs exactly five elements after the status, two header ones and three
  // body ones. A sixth element fails here.
  if (elements.size() != slots.size()) return false;
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (!slots[i].read(elements[i])) return false;
  return true;
}

// The word as a string, or as an object whose one key is the word and whose
// value is null or {}.
template <class E>
bool read_name(const Value& value, E& out) {
  // A non-object value, typically plain text, goes straight to the enum codec.
  if (!value.is_object()) return record::Codec<E>::read(value, out);
  // The object form allows exactly one member, such as {"word": null} or {"word": {}}.
  if (value.members().size() != 1) return false;
  const auto& only = value.members().front();
  const bool unit =
      only.value.is_null() || (only.value.is_object() && only.value.members().empty());
  // The key is rebuilt as a text value, so the same codec decides whether the word is known.
  return unit && record::Codec<E>::read(
                     Value::text(std::string_view(only.key.data(), only.key.size())), out);
}

template <class T>
bool read_strict(const Value& value, T& out) {
  // Null resets the optional. Anything else engages it and reads into the contained value, which
  // stays engaged with partial content if that read fails.
  if constexpr (is_optional<T>::value) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return read_strict(value, *out);
  } else if constexpr (is_vector<T>::value) {
    // Clearing first keeps earlier contents from mixing in. Each element is default-constructed,
    // then read, and a failure leaves the elements read so far.
    if (!value.is_array()) return false;
    out.clear();
    out.reserve(value.elements().size());
    for (const auto& element : value.elements()) {
      out.emplace_back();
      if (!read_strict(element, out.back())) return false;
    }
    return true;
  } else if constexpr (record::HasEnumNames<T>) {
    return read_name(value, out);
  } else if constexpr (record::HasSchema<T>) {
    // Slots are built fresh for each record and capture `out`, so nested records each read into
    // their own member.
    std::vector<Slot> slots;
    add_slots(slots, out, ReadOrder<T>::fields);
    if (value.is_object()) return read_members(value, slots);
    if (value.is_array()) return read_elements(value.elements(), slots);
    return false;
  } else {
    // Plain values such as text, numbers and booleans are decided by their codec.
    return record::Codec<T>::read(value, out);
  }
}

template <std::size_t I = 0>
bool select_kind(std::string_view status, Reply::Body& body) {
  // Running past the last alternative means the status word is unknown.
  if constexpr (I == std::variant_size_v<Reply::Body>) {
    return false;
  } else {
    if (Kind<std::variant_alternative_t<I, Reply::Body>>::status == status) {
      // Replaces whatever the body held with a default-constructed alternative before any member
      // is read into it.
      body.emplace<I>();
      return true;
    }
    return select_kind<I + 1>(status, body);
  }
}

// These slots come first, so in array form format and request_id are elements 1 and 2.
constexpr auto header_fields = std::tuple{
    record::field<&Reply::format>("format"),
    record::field<&Reply::request_id>("request_id"),
};

bool read_reply_value(const Value& value, Reply& reply) {
  // In an object, "status" may appear anywhere, but a second one fails. In a non-empty array it is
  // the first element; an empty array leaves it null.
  const Value* status = nullptr;
  if (value.is_object()) {
    for (const auto& member : value.members()) {
      if (std::string_view(member.key.data(), member.key.size()) != "status") continue;
      if (status != nullptr) return false;
      status = &member.value;
    }
  } else if (value.is_array() && !value.elements().empty()) {
    status = &value.elements().front();
  }
  // The status must be text naming a known kind. Otherwise nothing further is read.
  if (status == nullptr || !status->is_text() || !select_kind(status->text_view(), reply.body))
    return false;
  std::vector<Slot> slots;
  add_slots(slots, reply, header_fields);
  std::visit(
      [&](auto& kind) {
        // Body slots capture the alternative that was just emplaced. `reply.body` is not changed
        // afterwards, so those references stay valid through the reads below.
        add_slots(slots, kind, Kind<std::remove_cvref_t<decltype(kind)>>::fields);
      },
      reply.body);
  // The status key was already checked above, so it is passed over here by tag.
  if (value.is_object()) return read_members(value, slots, "status");
  // `subspan(1)` drops the status element. The array is non-empty here because a status was found
  // in it.
  return read_elements(std::span(value.elements()).subspan(1), slots);
}

}  // namespace

namespace native_transport {

// A parse error keeps its own failure. Any mismatch of shape or kind gets one general failure.
record::Result<Reply> read_reply(std::string_view json) {
  auto value = record::parse(json);
  if (!value) return std::unexpected(value.error());
  Reply reply;
  if (!read_reply_value(*value, reply))
    return std::unexpected(record::Failure{"reply does not match its kind"});
  return reply;
}

// Reading matches against the same table, so a written status word reads back to the same
// alternative.
std::string_view Reply::status() const noexcept {
  return std::visit(
      [](const auto& kind) { return Kind<std::remove_cvref_t<decltype(kind)>>::status; }, body);
}

// The result is `core::SecretText` because bodies such as credentials carry passwords.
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
