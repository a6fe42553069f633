// Bitwarden's unencrypted JSON export, read as free JSON: only the keys looked
// up below matter, a value of another type counts as absent.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "readers.hpp"

namespace migrate::readers {
namespace {

using record::Value;

// Card values that are empty are not stored. The expiry becomes a two-digit month, a slash and the
// last two digits of the year: "3" and "2027" give "03/27", a year alone gives "00/27" and "12"
// with no year gives "12/".
AccountRecord card_record(std::string_view name, std::string_view notes, const Value* card,
                          std::string_view now) {
  AccountRecord r;
  r.kind = core::SecretText("credit_card");
  r.title = core::SecretText(name);
  r.notes = core::SecretText(notes);
  const auto put = [&](std::string_view from, const char* key) {
    const std::string_view v = text_of(card, from);
    if (!v.empty()) r.extra.emplace(key, core::SecretText(v));
  };
  put("number", "card_number");
  put("cardholderName", "holder");
  put("code", "cvv");
  put("brand", "issuer");
  const std::string_view month = text_of(card, "expMonth");
  const std::string_view year = text_of(card, "expYear");
  if (!month.empty() || !year.empty()) {
    core::SecretText expiry;
    // This only pads, so a month longer than two characters is kept whole.
    for (std::size_t n = month.size(); n < 2; ++n) expiry.push_back('0');
    expiry.append(month);
    expiry.push_back('/');
    expiry.append(year.size() > 2 ? year.substr(year.size() - 2) : year);
    r.extra.emplace("expiry", std::move(expiry));
  }
  r.updated_at = core::SecretText(now);
  return r;
}

// One element of `items`.
void read_entry(const Value& entry, Entries& out, std::string_view now) {
  const std::string_view name = text_of(&entry, "name");
  const std::string_view notes = text_of(&entry, "notes");
  const Value* deleted = member(&entry, "deletedDate");
  // A deletedDate that is present but null counts as not deleted, the same as a missing one.
  if (deleted != nullptr && !deleted->is_null()) {
    out.skipped.push_back(skip_text(name, "已在回收站"));
    return;
  }
  const Value* type = member(&entry, "type");
  // A negative, fractional or text type counts as having no type.
  if (type == nullptr || type->type() != Value::Type::unsigned_integer) {
    out.skipped.push_back(skip_text(name, "没有类型"));
    return;
  }
  switch (type->as_unsigned()) {
    case 1: {
      const Value* login = object_of(&entry, "login");
      std::string_view uri;
      // Only the uri of the first element of uris is kept.
      if (const Value* uris = array_of(login, "uris"); uris && !uris->elements().empty())
        uri = text_of(&uris->elements().front(), "uri");
      AccountRecord r = login_record(name, text_of(login, "username"), text_of(login, "password"),
                                     uri, notes, text_of(login, "totp"), now);
      // Each custom field whose name and value are both text becomes a "name: value" line in the
      // notes; other fields are dropped.
      if (const Value* fields = array_of(&entry, "fields")) {
        std::vector<core::SecretText> lines;
        for (const Value& field : fields->elements()) {
          const Value* field_name = member(&field, "name");
          const Value* field_value = member(&field, "value");
          if (field_name == nullptr || !field_name->is_text() || field_value == nullptr ||
              !field_value->is_text())
            continue;
          core::SecretText line(field_name->text_view());
          line.append(": ");
          line.append(field_value->text_view());
          lines.push_back(std::move(line));
        }
        append_note_lines(r.notes, lines);
      }
      out.items.push_back(std::move(r));
      // The login itself is still imported, so an entry with passkeys shows up both among the
      // items and among the skipped.
      if (const Value* passkeys = array_of(login, "fido2Credentials");
          passkeys && !passkeys->elements().empty())
        out.skipped.push_back(skip_text(
            name, "的通行密钥（Bitwarden 导出里的通行密钥无法迁移，请在网站上重新创建）"));
      break;
    }
    case 2:
      out.items.push_back(note_record(name, notes, now));
      break;
    case 3:
      out.items.push_back(card_record(name, notes, object_of(&entry, "card"), now));
      break;
    default: {
      std::string reason =
          "（Bitwarden 类型 " + std::to_string(type->as_unsigned()) + "，如身份信息，暂不支持）";
      out.skipped.push_back(skip_text(name, reason));
    }
  }
}

using WipedJson = nlohmann::basic_json<std::map, std::vector, record::Text>;

// Reads the document as a stream: each element of the top-level `items` is
// built as a value, turned into records and dropped, so memory follows the
// largest entry rather than the whole file. Only the first `encrypted` and
// the first `items` of the top-level object count, as a lookup would find
// them; everything else is checked for syntax and not kept.
class StreamReader {
 public:
  using number_integer_t = WipedJson::number_integer_t;
  using number_unsigned_t = WipedJson::number_unsigned_t;
  using number_float_t = WipedJson::number_float_t;
  using string_t = WipedJson::string_t;
  using binary_t = WipedJson::binary_t;

  StreamReader(Entries& out, std::string_view now) : out_(out), now_(now) {}

  // Only a boolean under the first top-level "encrypted" key sets the flag; a value of another
  // type leaves it false.
  bool null() { return scalar(Value::null()); }
  bool boolean(bool b) {
    if (depth_ == 1 && key_ == Key::encrypted) encrypted_ = b;
    return scalar(Value::boolean(b));
  }
  bool number_integer(number_integer_t i) { return scalar(Value::negative_integer(i)); }
  bool number_unsigned(number_unsigned_t u) { return scalar(Value::unsigned_integer(u)); }
  template <class S>
  bool number_float(number_float_t d, const S&) {
    return scalar(Value::number(d));
  }
  bool string(string_t& s) { return scalar(Value::text(std::move(s))); }
  // Returning false ends the parse, and the input is then reported as unparsable.
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value::object(), true); }
  bool start_array(std::size_t) { return open(Value::array(), false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (depth_ == 1) {
      // A repeated top-level key is not looked at again.
      key_ = Key::other;
      if (std::string_view(k) == "encrypted" && !seen_encrypted_) {
        seen_encrypted_ = true;
        key_ = Key::encrypted;
      } else if (std::string_view(k) == "items" && !seen_items_) {
        seen_items_ = true;
        key_ = Key::items;
      }
    }
    // The key is only kept while an entry is being built, for add to pair with the next value.
    if (!stack_.empty()) pending_key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool root_is_object() const { return root_is_object_; }
  bool encrypted() const { return encrypted_; }
  bool has_items() const { return items_array_; }

 private:
  enum class Key { other, encrypted, items };
  static constexpr std::size_t max_depth = 128;

  // Depth 2 means a direct element of the items array; deeper levels lie inside one entry.
  bool in_items() const { return items_open_ && depth_ >= 2; }

  // A scalar element of items is passed to read_entry as a whole entry of its own.
  bool scalar(Value v) {
    if (in_items()) {
      if (depth_ == 2) {
        read_entry(v, out_, now_);
      } else {
        add(std::move(v));
      }
    }
    return true;
  }

  bool open(Value container, bool is_object) {
    // Nesting of 128 levels or more fails the whole parse.
    if (depth_ >= max_depth) return false;
    if (depth_ == 0) root_is_object_ = is_object;
    // Only an array under "items" is collected; an object there leaves has_items false.
    if (depth_ == 1 && key_ == Key::items && !is_object) {
      items_array_ = true;
      items_open_ = true;
    } else if (in_items()) {
      if (depth_ == 2) {
        // entry_ roots the tree being built, and stack_ points from it down to the container now
        // open.
        entry_ = std::move(container);
        stack_.push_back(&entry_);
      } else {
        add(std::move(container));
        Value& parent = *stack_.back();
        // Only the top of stack_ ever grows, and only once its previous child has closed, so the
        // pointers held below it stay valid.
        stack_.push_back(parent.is_object() ? &parent.members().back().value
                                            : &parent.elements().back());
      }
    }
    ++depth_;
    return true;
  }

  // depth_ drops first, so it names the closed container's parent level: an entry closes at 2, the
  // items array at 1.
  bool close() {
    --depth_;
    if (in_items() && !stack_.empty()) {
      stack_.pop_back();
      if (depth_ == 2) {
        read_entry(entry_, out_, now_);
        // The finished entry is dropped here, so only one entry is held at a time.
        entry_ = Value();
      }
    } else if (depth_ == 1 && items_open_) {
      items_open_ = false;
    }
    return true;
  }

  void add(Value v) {
    Value& parent = *stack_.back();
    if (parent.is_object())
      parent.members().push_back(Value::Member{std::move(pending_key_), std::move(v)});
    else
      parent.elements().push_back(std::move(v));
  }

  Entries& out_;
  std::string_view now_;
  std::size_t depth_ = 0;
  bool root_is_object_ = false;
  Key key_ = Key::other;
  bool seen_encrypted_ = false;
  bool seen_items_ = false;
  bool encrypted_ = false;
  // items_array_ stays set after the array closes; items_open_ is true only while inside it.
  bool items_array_ = false;
  bool items_open_ = false;
  Value entry_;
  std::vector<Value*> stack_;
  record::Text pending_key_;
};

}  // namespace

Read bitwarden_json(Bytes bytes, std::string_view now) {
  // The lexer would end the input at a NUL byte; no JSON text holds one.
  if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end())
    return std::unexpected(std::string("Bitwarden JSON 无法解析。"));
  Entries out;
  StreamReader reader(out, now);
  bool ok = false;
  try {
    // Strict mode makes any content after the top-level value a parse failure.
    ok = WipedJson::sax_parse(bytes.begin(), bytes.end(), &reader,
                              nlohmann::detail::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::unexpected(std::string("Bitwarden JSON 无法解析。"));
  // The encrypted check comes before the items check, so an encrypted export is refused as
  // encrypted even when it has items, and any records already built are discarded.
  if (reader.root_is_object() && reader.encrypted())
    return std::unexpected(
        std::string("这是加密的 Bitwarden 导出；请在 Bitwarden 里选「未加密 .json」重新导出。"));
  if (!reader.root_is_object() || !reader.has_items())
    return std::unexpected(std::string("Bitwarden JSON 里没有 items。"));
  return out;
}

}  // namespace migrate::readers
