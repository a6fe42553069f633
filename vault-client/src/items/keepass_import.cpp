// KeePass 2.x XML export. Read with a small pull tokenizer of our own rather
// than libxml2: KeePass files must keep unknown entity references (&bogus;) and
// out-of-range character references literally, which a conforming XML parser
// refuses. The tokenizer expands nothing beyond the five predefined entities
// and character references, reads no DOCTYPE subset and loads nothing.
#include <cstring>
#include <map>

#include "readers.hpp"
#include "text.hpp"

namespace migrate::readers {
namespace {

constexpr std::string_view parse_error = "KeePass XML 无法解析。";

// Bounds far above any real export. Every entry carries its group path in its
// notes, so a deep or long path multiplied by many entries would hold far
// more than the file; such a file is refused as unreadable.
constexpr std::size_t max_depth = 256;        // open elements, groups among them
// Checked in build_entry: a path longer than this throws ParseError, so the whole file is refused,
// not just that entry.
constexpr std::size_t max_path_bytes = 1024;  // the path an entry's notes carry

// Thrown from any point in the tokenizer and caught only in keepass_xml, which reports
// parse_error.
struct ParseError {};
// The item limit is passed: nothing after this entry can change the outcome.
struct LimitReached {};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes that end a tag or attribute name.
bool ends_name(char c) {
  // Quotes and & also end a name, so they can never become part of a tag or attribute name; the
  // caller then meets that byte and rejects the tag.
  return is_space(c) || c == '/' || c == '>' || c == '<' || c == '=' || c == '"' || c == '\'' ||
         c == '&';
}

bool is_recycle_bin(std::string_view name) {
  return name == "回收站" || name == "Recycle Bin";
}

// These are the keys build_entry maps to record fields, and all other String keys are appended to
// the notes as "key: value" lines. "TOTP Settings" is listed but is not among the TOTP sources, so
// it is dropped entirely.
constexpr std::string_view known_keys[] = {"Title", "UserName",  "Password",      "URL",  "Notes",
                                           "otp",   "TOTP Seed", "TOTP Settings", "TOTP", "totp"};

bool is_known_key(std::string_view key) {
  for (std::string_view k : known_keys)
    if (k == key) return true;
  return false;
}

// The value of a character reference body (after "#"), or -1.
long char_reference(std::string_view body) {
  // Accepts hex after x or X, or decimal with an optional leading +; e.g. "x41" and "+65" both
  // give 65. A bad digit, an empty number, a value past 0x10FFFF or a surrogate gives -1, and the
  // check inside each loop keeps long digit strings from overflowing.
  long value = 0;
  if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
    body.remove_prefix(1);
    if (body.empty()) return -1;
    for (char c : body) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return -1;
      value = value * 16 + d;
      if (value > 0x10FFFF) return -1;
    }
  } else {
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    if (body.empty()) return -1;
    for (char c : body) {
      if (c < '0' || c > '9') return -1;
      value = value * 10 + (c - '0');
      if (value > 0x10FFFF) return -1;
    }
  }
  if (value >= 0xD800 && value <= 0xDFFF) return -1;
  return value;
}

class KeePassReader {
 public:
  KeePassReader(std::string_view in, std::string_view now) : in_(in), now_(now) {}

  // Throws ParseError on malformed input; the caller turns it into the message.
  void run() {
    // Dispatches on the bytes at pos_, and each branch moves pos_ past what it consumed. Elements
    // still open at the end of input make the file unreadable.
    while (pos_ < in_.size()) {
      if (in_[pos_] != '<') {
        text_run();
        continue;
      }
      const std::string_view rest = in_.substr(pos_);
      if (rest.starts_with("<?")) {
        skip_past("?>");
      } else if (rest.starts_with("<!--")) {
        skip_past("-->");
      } else if (rest.starts_with("<![CDATA[")) {
        // CDATA is copied raw into text_, with no reference resolution, and is joined to any text
        // already gathered for the current element.
        const std::size_t end = in_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) throw ParseError{};
        text_.append(in_.substr(pos_ + 9, end - pos_ - 9));
        pos_ = end + 3;
      } else if (rest.starts_with("<!DOCTYPE")) {
        skip_doctype();
      } else if (rest.starts_with("<!")) {
        // Any other markup declaration outside a DOCTYPE, such as an ENTITY, is refused rather
        // than skipped.
        throw ParseError{};
      } else if (rest.starts_with("</")) {
        end_tag();
      } else {
        start_tag();
      }
    }
    if (!elements_.empty()) throw ParseError{};
  }

  Entries take() { return std::move(out_); }

 private:
  void skip_past(std::string_view terminator) {
    // The search starts two bytes in, past the "<?" or "<!" already matched.
    const std::size_t end = in_.find(terminator, pos_ + 2);
    if (end == std::string_view::npos) throw ParseError{};
    pos_ = end + terminator.size();
  }

  // The declaration is skipped whole, internal subset included; nothing in it
  // is used, so no entity it declares is ever expanded.
  void skip_doctype() {
    // Brackets are counted only outside quotes, so a > inside the internal subset or inside a
    // quoted literal does not end the declaration. A stray ] or reaching the end of input throws.
    int brackets = 0;
    char quote = 0;
    for (std::size_t i = pos_ + 9; i < in_.size(); ++i) {
      const char c = in_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        if (brackets == 0) throw ParseError{};
        --brackets;
      } else if (c == '>' && brackets == 0) {
        pos_ = i + 1;
        return;
      }
    }
    throw ParseError{};
  }

  // Reads up to the next byte that ends a name; an empty name, as in "< a" or "</>", throws.
  std::string_view name_at(std::size_t& i) {
    const std::size_t start = i;
    while (i < in_.size() && !ends_name(in_[i])) ++i;
    if (i == start) throw ParseError{};
    return in_.substr(start, i - start);
  }

  void skip_spaces(std::size_t& i) {
    while (i < in_.size() && is_space(in_[i])) ++i;
  }

  // Each attribute must be preceded by white space, so <a b="1"c="2"> is refused. Attribute values
  // are checked and then discarded, and a < inside a value is refused.
  void start_tag() {
    std::size_t i = pos_ + 1;
    const std::string_view name = name_at(i);
    for (;;) {
      const bool spaced = i < in_.size() && is_space(in_[i]);
      skip_spaces(i);
      if (i >= in_.size()) throw ParseError{};
      if (in_[i] == '>') {
        pos_ = i + 1;
        open(name);
        return;
      }
      if (in_[i] == '/') {
        if (i + 1 >= in_.size() || in_[i + 1] != '>') throw ParseError{};
        // The element is never pushed onto elements_, so a <Value/> leaves value_ as it was
        // cleared when its String opened.
        pos_ = i + 2;  // self-closing elements are ignored
        return;
      }
      // An attribute: name = "value" (attributes carry nothing we use).
      if (!spaced) throw ParseError{};
      name_at(i);
      skip_spaces(i);
      if (i >= in_.size() || in_[i] != '=') throw ParseError{};
      ++i;
      skip_spaces(i);
      if (i >= in_.size() || (in_[i] != '"' && in_[i] != '\'')) throw ParseError{};
      const char quote = in_[i];
      const std::size_t end = in_.find(quote, i + 1);
      if (end == std::string_view::npos) throw ParseError{};
      if (in_.substr(i + 1, end - i - 1).find('<') != std::string_view::npos) throw ParseError{};
      i = end + 1;
    }
  }

  // The closing name must equal the innermost open element, so tags have to nest properly.
  void end_tag() {
    std::size_t i = pos_ + 2;
    const std::string_view name = name_at(i);
    skip_spaces(i);
    if (i >= in_.size() || in_[i] != '>') throw ParseError{};
    pos_ = i + 1;
    if (elements_.empty() || elements_.back() != name) throw ParseError{};
    close(name);
  }

  // Character data up to the next tag, with references resolved.
  void text_run() {
    const std::size_t lt = in_.find('<', pos_);
    const std::size_t end = lt == std::string_view::npos ? in_.size() : lt;
    while (pos_ < end) {
      const void* amp_ptr = std::memchr(in_.data() + pos_, '&', end - pos_);
      if (amp_ptr == nullptr) {
        text_.append(in_.substr(pos_, end - pos_));
        pos_ = end;
        return;
      }
      const std::size_t amp =
          static_cast<std::size_t>(static_cast<const char*>(amp_ptr) - in_.data());
      text_.append(in_.substr(pos_, amp - pos_));
      std::size_t semi = amp + 1;
      while (semi < end && in_[semi] != ';' && in_[semi] != '&' && !is_space(in_[semi])) ++semi;
      if (semi >= end || in_[semi] != ';' || semi == amp + 1) throw ParseError{};
      reference(in_.substr(amp + 1, semi - amp - 1));
      pos_ = semi + 1;
    }
  }

  // The five predefined entities and valid character references are expanded; anything else, such
  // as "&#xD800;" or "&bogus;", is copied back with its & and ;. name is never empty here, because
  // text_run refuses "&;".
  void reference(std::string_view name) {
    if (name == "lt") return text_.push_back('<');
    if (name == "gt") return text_.push_back('>');
    if (name == "amp") return text_.push_back('&');
    if (name == "quot") return text_.push_back('"');
    if (name == "apos") return text_.push_back('\'');
    if (name[0] == '#') {
      const long c = char_reference(name.substr(1));
      if (c >= 0) return text::append_utf8(text_, static_cast<char32_t>(c));
    }
    // Anything else stays as written.
    text_.push_back('&');
    text_.append(name);
    text_.push_back(';');
  }

  // text_ is cleared on every open and close, so at a close it holds only the text since the last
  // tag; for leaf elements such as Key and Value, that is their whole content.
  void open(std::string_view name) {
    if (elements_.size() >= max_depth) throw ParseError{};
    elements_.push_back(name);
    text_.clear();
    // Each Group pushes an empty name, which its first Name child fills, so groups_ runs parallel
    // to the Group elements that are open.
    if (name == "Group") {
      groups_.emplace_back();
      name_awaited_ = true;
    } else if (name == "Entry" && history_ == 0) {
      entry_.clear();
    } else if (name == "String") {
      key_.clear();
      value_.clear();
    } else if (name == "History") {
      ++history_;
    }
  }

  void close(std::string_view name) {
    // name is still on elements_ until the pop at the end, so parent is the element that encloses
    // the one being closed.
    const std::string_view parent =
        elements_.size() >= 2 ? elements_[elements_.size() - 2] : std::string_view();
    // Key and Value are stored when they close, and the pair is committed only when its String
    // closes; a later String with the same key replaces the earlier value.
    if (name == "Key" && parent == "String") {
      key_.clear();
      key_.append(text_.view());
    } else if (name == "Name" && parent == "Group" && name_awaited_) {
      if (!groups_.empty()) groups_.back().assign(text_.view());
      name_awaited_ = false;
    } else if (name == "Value" && parent == "String") {
      value_.clear();
      value_.append(text_.view());
    } else if (name == "History") {
      if (history_ > 0) --history_;
    } else if (name == "String" && history_ == 0) {
      entry_.insert_or_assign(std::string(key_.view()), value_.clone());
    } else if (name == "Group") {
      if (!groups_.empty()) groups_.pop_back();
    } else if (name == "Entry" && history_ == 0) {
      build_entry();
    }
    elements_.pop_back();
    text_.clear();
  }

  std::string_view get(const std::string& key) const {
    auto it = entry_.find(key);
    return it == entry_.end() ? std::string_view() : it->second.view();
  }

  // An entry under a recycle-bin group at any depth is listed as skipped, not imported. Otherwise
  // the group path and the unknown Strings are merged into the notes, and the first non-empty
  // value of otp, TOTP Seed, TOTP or totp becomes the TOTP.
  void build_entry() {
    static const std::string title_key = "Title", user_key = "UserName", password_key = "Password",
                             url_key = "URL", notes_key = "Notes";
    static const std::string otp_keys[] = {"otp", "TOTP Seed", "TOTP", "totp"};
    const std::string_view title = get(title_key);
    for (const std::string& group : groups_) {
      if (is_recycle_bin(group)) {
        out_.skipped.push_back(skip_text(title, "在回收站"));
        return;
      }
    }
    std::string path;
    for (const std::string& group : groups_) {
      // Empty names and a group named Root are left out, e.g. groups Root, Work, Mail give "Work /
      // Mail".
      if (group.empty() || group == "Root") continue;
      if (!path.empty()) path.append(" / ");
      path.append(group);
      if (path.size() > max_path_bytes) throw ParseError{};
    }
    std::string_view otp;
    for (const std::string& key : otp_keys) {
      otp = get(key);
      if (!otp.empty()) break;
    }
    core::SecretText notes(get(notes_key));
    std::vector<core::SecretText> lines;
    // entry_ is a std::map, so extra lines come out in key byte order, not file order; Strings
    // with empty values are dropped.
    for (const auto& [key, value] : entry_) {
      if (is_known_key(key) || value.empty()) continue;
      core::SecretText line(key);
      line.append(": ");
      line.append(value.view());
      lines.push_back(std::move(line));
    }
    if (!path.empty()) {
      core::SecretText line("分组: ");
      line.append(path);
      lines.push_back(std::move(line));
    }
    append_note_lines(notes, lines);
    out_.items.push_back(login_record(title, get(user_key), get(password_key), get(url_key),
                                      notes.view(), otp, now_));
    // Throwing on the first item past max_items stops parsing early. keepass_xml still returns
    // what was gathered, and import_as then rejects it by count.
    if (out_.items.size() > max_items) throw LimitReached{};
  }

  // in_ must outlive the reader, because elements_ holds views into it.
  std::string_view in_;
  std::string_view now_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> elements_;
  std::vector<std::string> groups_;
  bool name_awaited_ = false;
  std::size_t history_ = 0;
  core::SecretText text_;
  core::SecretText key_;
  core::SecretText value_;
  std::map<std::string, core::SecretText> entry_;
  Entries out_;
};

}  // namespace

// Invalid UTF-8 anywhere refuses the file before tokenizing, so the tokenizer only ever sees valid
// UTF-8. Any number of repeats of the three-byte prefix are then dropped.
Read keepass_xml(Bytes bytes, std::string_view now) {
  std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!text::valid_utf8(in)) return std::unexpected(std::string(parse_error));
  while (in.starts_with("\xEF\xBB\xBF")) in.remove_prefix(3);
  KeePassReader reader(in, now);
  try {
    reader.run();
  } catch (const ParseError&) {
    return std::unexpected(std::string(parse_error));
  } catch (const LimitReached&) {
    return reader.take();  // the import refuses it for its size
  }
  Entries out = reader.take();
  // A file that parses but has neither items nor skipped entries gets its own error, separate from
  // parse_error.
  if (out.items.empty() && out.skipped.empty())
    return std::unexpected(std::string("KeePass XML 里没有条目。"));
  return out;
}

}  // namespace migrate::readers
