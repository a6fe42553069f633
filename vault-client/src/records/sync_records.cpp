/*
 * Reads a pull reply as one of two variants, snapshot or changes, chosen by a mode tag. In object
 * form the tag must appear exactly once, and the whole object goes to read_object along with the
 * tag's name. In array form the first element is the tag, and exactly two values follow.
 */
#include "vault_client/sync_records.hpp"

#include <string_view>

namespace {

constexpr std::string_view kTag = "mode";

template <class Variant>
bool read_variant_object(const record::Value& v, vault_sync::PullWire& out) {
  Variant variant;
  if (!record::read_object(v, variant, kTag)) return false;
  out.value = std::move(variant);
  return true;
}

template <class Variant>
bool read_variant_elements(std::span<const record::Value> elements, vault_sync::PullWire& out) {
  // Exactly the variant's two values; none of them has a default.
  if (elements.size() != 2) return false;
  Variant variant;
  if (!record::read_elements(elements, variant)) return false;
  out.value = std::move(variant);
  return true;
}

}  // namespace

bool record::Codec<vault_sync::PullWire>::read(const Value& v, vault_sync::PullWire& out) {
  if (v.is_object()) {
    const Value* tag = nullptr;
    for (const auto& member : v.members()) {
      if (std::string_view(member.key.data(), member.key.size()) != kTag) continue;
      if (tag != nullptr) return false;  // a second tag, even with the same value
      tag = &member.value;
    }
    if (tag == nullptr || !tag->is_text()) return false;
    if (tag->text_view() == "snapshot")
      return read_variant_object<vault_sync::PullWire::Snapshot>(v, out);
    if (tag->text_view() == "changes")
      return read_variant_object<vault_sync::PullWire::Changes>(v, out);
    return false;
  }
  if (v.is_array()) {
    const auto& elements = v.elements();
    // An empty array or a non-text first element fails.
    if (elements.empty() || !elements.front().is_text()) return false;
    // rest skips the tag, so ["changes", a, b] leaves two elements; any other count fails in
    // read_variant_elements.
    const std::span<const Value> rest(elements.data() + 1, elements.size() - 1);
    const std::string_view tag = elements.front().text_view();
    if (tag == "snapshot") return read_variant_elements<vault_sync::PullWire::Snapshot>(rest, out);
    if (tag == "changes") return read_variant_elements<vault_sync::PullWire::Changes>(rest, out);
    return false;
  }
  return false;
}
