// The CSV reader shared by the Bitwarden, KeePass and 1Password CSV exports,
// and the three column sets.
#include <initializer_list>

#include "readers.hpp"
#include "text.hpp"

namespace migrate {
namespace {

bool blank_row(const std::vector<core::SecretText>& row) {
  for (const auto& cell : row)
    if (!text::trim(cell.view()).empty()) return false;
  return true;
}

core::WipedString normalise_header(std::string_view cell) {
  std::string_view s = text::trim(cell);
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return text::ascii_lower_wiped(s);
}

}  // namespace

std::expected<CsvTable, std::string> read_csv(std::span<const unsigned char> bytes) {
  std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!text::valid_utf8(in)) return std::unexpected(std::string("CSV 不是 UTF-8 编码。"));
  while (in.starts_with("\xEF\xBB\xBF")) in.remove_prefix(3);

  std::vector<std::vector<core::SecretText>> rows;
  std::vector<core::SecretText> row;
  core::SecretText cell;
  bool quoted = false;
  const auto end_cell = [&] {
    row.push_back(std::move(cell));
    cell = core::SecretText();
  };
  const auto end_row = [&] {
    end_cell();
    if (!blank_row(row)) rows.push_back(std::move(row));
    row.clear();
  };

  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (quoted) {
      if (c != '"') {
        cell.push_back(c);
        continue;
      }
      if (i + 1 < in.size() && in[i + 1] == '"') {
        cell.push_back('"');
        ++i;
        continue;
      }
      // A closing quote: what follows is read outside quotes.
      quoted = false;
      continue;
    }
    switch (c) {
      case '\n':
        end_row();
        break;
      case '\r':
        break;
      case '"':
        if (cell.empty())
          quoted = true;
        else
          cell.push_back(c);
        break;
      case ',':
        end_cell();
        break;
      default:
        cell.push_back(c);
    }
  }
  if (quoted) return std::unexpected(std::string("CSV 引号没有闭合。"));
  if (!cell.empty() || !row.empty()) end_row();
  if (rows.empty()) return std::unexpected(std::string("CSV 没有内容。"));

  CsvTable table;
  for (const auto& name : rows.front()) table.header.push_back(normalise_header(name.view()));
  table.rows.reserve(rows.size() - 1);
  for (std::size_t r = 1; r < rows.size(); ++r) table.rows.push_back(std::move(rows[r]));
  return table;
}

namespace readers {
namespace {

// A column: the first header name from the left equal to the first wanted
// name present anywhere; absent columns read as empty cells.
class Column {
 public:
  Column(const CsvTable& table, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
      for (std::size_t i = 0; i < table.header.size(); ++i) {
        if (table.header[i] == name) {
          index_ = i;
          return;
        }
      }
    }
  }
  std::string_view operator()(const std::vector<core::SecretText>& row) const {
    if (index_ >= row.size()) return {};
    return row[index_].view();
  }

 private:
  std::size_t index_ = static_cast<std::size_t>(-1);
};

}  // namespace

Read bitwarden_csv(const CsvTable& table, std::string_view now) {
  const Column type(table, {"type"}), name(table, {"name"}), notes(table, {"notes"}),
      uri(table, {"login_uri"}), username(table, {"login_username"}),
      password(table, {"login_password"}), totp(table, {"login_totp"});
  Entries out;
  for (const auto& row : table.rows) {
    const std::string_view kind = type(row);
    if (kind.empty() || kind == "login") {
      const std::string_view address = uri(row).substr(0, uri(row).find(','));
      out.items.push_back(login_record(name(row), username(row), password(row), address, notes(row),
                                       totp(row), now));
    } else if (kind == "note") {
      out.items.push_back(note_record(name(row), notes(row), now));
    } else {
      core::SecretText reason("（");
      reason.append(kind);
      reason.append("，CSV 里只能迁移登录和笔记）");
      out.skipped.push_back(skip_text(name(row), reason.view()));
    }
  }
  return out;
}

Read keepass_csv(const CsvTable& table, std::string_view now) {
  const Column group(table, {"group"}), title(table, {"title", "account"}),
      username(table, {"username", "login name"}), password(table, {"password"}),
      url(table, {"url", "web site"}), notes_col(table, {"notes", "comments"}),
      totp(table, {"totp"});
  Entries out;
  for (const auto& row : table.rows) {
    core::SecretText notes(notes_col(row));
    std::string_view path = group(row);
    if (!path.empty() && path != "Root") {
      while (path.starts_with("Root/")) path.remove_prefix(5);
      core::SecretText line("分组: ");
      line.append(path);
      append_note_lines(notes, std::span(&line, 1));
    }
    out.items.push_back(login_record(title(row), username(row), password(row), url(row),
                                     notes.view(), totp(row), now));
  }
  return out;
}

Read onepassword_csv(const CsvTable& table, std::string_view now) {
  const Column title(table, {"title"}), url(table, {"url", "website"}),
      username(table, {"username"}), password(table, {"password"}),
      totp(table, {"otpauth", "one-time password", "otp"}), notes(table, {"notes", "notesplain"}),
      archived(table, {"archived"});
  Entries out;
  for (const auto& row : table.rows) {
    if (text::ascii_lower(archived(row)) == "true") {
      out.skipped.push_back(skip_text(title(row), "已归档"));
      continue;
    }
    out.items.push_back(login_record(title(row), username(row), password(row), url(row), notes(row),
                                     totp(row), now));
  }
  return out;
}

}  // namespace readers
}  // namespace migrate
