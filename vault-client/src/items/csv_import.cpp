// The CSV reader shared by the Bitwarden, KeePass and 1Password CSV exports,
// and the three column sets.
#include <initializer_list>
#include <utility>

#include "readers.hpp"
#include "text.hpp"

namespace migrate {
namespace {

// The header cell trimmed, stripped of its outer quotes and lower-cased (ASCII
// letters), added to the header row.
void add_header_cell(CsvRow& header, std::string_view cell) {
  std::string_view s = text::trim(cell);
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  for (char c : s) header.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  header.end_cell();
}

CsvRow normalise_header(const CsvRow& row) {
  CsvRow header;
  for (std::size_t i = 0; i < row.size(); ++i) add_header_cell(header, row[i]);
  return header;
}

}  // namespace

std::expected<void, std::string> scan_csv(std::span<const unsigned char> bytes,
                                          const std::function<bool(const CsvRow&)>& on_row) {
  std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!text::valid_utf8(in)) return std::unexpected(std::string("CSV 不是 UTF-8 编码。"));
  while (in.starts_with("\xEF\xBB\xBF")) in.remove_prefix(3);

  CsvRow row;
  bool seen = false;  // a row was handed on
  bool blank = true;  // every cell of the row so far is blank after trimming
  // Empty cells are only added once a cell with text follows or the row turns
  // out not to be blank, so a line of commas costs nothing.
  std::size_t empty_cells = 0;
  bool quoted = false;
  bool stopped = false;
  const auto end_cell = [&] {
    const std::string_view cell = row.open_cell();
    if (cell.empty()) {
      ++empty_cells;
    } else {
      row.add_empty_cells(std::exchange(empty_cells, 0));
      row.end_cell();
      if (!text::trim(cell).empty()) blank = false;
    }
  };
  const auto end_row = [&] {
    end_cell();
    if (!blank) {
      row.add_empty_cells(std::exchange(empty_cells, 0));
      seen = true;
      stopped = !on_row(row);
    }
    row.clear();
    empty_cells = 0;
    blank = true;
  };

  // Runs of ordinary characters are taken whole: a file is read at the speed
  // of its special characters, not of every byte.
  const auto run_end = [&](std::size_t from, std::string_view specials) {
    const std::size_t end = in.find_first_of(specials, from);
    return end == std::string_view::npos ? in.size() : end;
  };
  for (std::size_t i = 0; i < in.size() && !stopped; ++i) {
    const char c = in[i];
    if (quoted) {
      if (c != '"') {
        const std::size_t end = run_end(i, "\"");
        row.append(in.substr(i, end - i));
        i = end - 1;
        continue;
      }
      if (i + 1 < in.size() && in[i + 1] == '"') {
        row.push_back('"');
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
        if (row.open_cell().empty())
          quoted = true;
        else
          row.push_back(c);
        break;
      case ',':
        end_cell();
        // Further commas right after end empty cells.
        while (i + 1 < in.size() && in[i + 1] == ',') {
          ++empty_cells;
          ++i;
        }
        break;
      default: {
        const std::size_t end = run_end(i, ",\n\r\"");
        row.append(in.substr(i, end - i));
        i = end - 1;
      }
    }
  }
  if (stopped) return {};
  if (quoted) return std::unexpected(std::string("CSV 引号没有闭合。"));
  end_row();  // a last line without a line feed (a blank one is dropped)
  if (!seen) return std::unexpected(std::string("CSV 没有内容。"));
  return {};
}

std::expected<CsvTable, std::string> read_csv(std::span<const unsigned char> bytes) {
  CsvTable table;
  bool header = true;
  auto scanned = scan_csv(bytes, [&](const CsvRow& row) {
    if (header) {
      table.header = normalise_header(row);
      header = false;
    } else {
      CsvRow copy;
      for (std::size_t i = 0; i < row.size(); ++i) {
        copy.append(row[i]);
        copy.end_cell();
      }
      table.rows.push_back(std::move(copy));
    }
    return true;
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return table;
}

namespace readers {
namespace {

// A column: the first header name from the left equal to the first wanted
// name present anywhere; absent columns read as empty cells.
class Column {
 public:
  Column(const CsvRow& header, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
      for (std::size_t i = 0; i < header.size(); ++i) {
        if (header[i] == name) {
          index_ = i;
          return;
        }
      }
    }
  }
  std::string_view operator()(const CsvRow& row) const {
    if (index_ >= row.size()) return {};
    return row[index_];
  }

 private:
  std::size_t index_ = static_cast<std::size_t>(-1);
};

}  // namespace

CsvRows bitwarden_csv(const CsvRow& header, std::string_view now) {
  const Column type(header, {"type"}), name(header, {"name"}), notes(header, {"notes"}),
      uri(header, {"login_uri"}), username(header, {"login_username"}),
      password(header, {"login_password"}), totp(header, {"login_totp"});
  return [=](const CsvRow& row, Entries& out) {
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
  };
}

CsvRows keepass_csv(const CsvRow& header, std::string_view now) {
  const Column group(header, {"group"}), title(header, {"title", "account"}),
      username(header, {"username", "login name"}), password(header, {"password"}),
      url(header, {"url", "web site"}), notes_col(header, {"notes", "comments"}),
      totp(header, {"totp"});
  return [=](const CsvRow& row, Entries& out) {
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
  };
}

CsvRows onepassword_csv(const CsvRow& header, std::string_view now) {
  const Column title(header, {"title"}), url(header, {"url", "website"}),
      username(header, {"username"}), password(header, {"password"}),
      totp(header, {"otpauth", "one-time password", "otp"}), notes(header, {"notes", "notesplain"}),
      archived(header, {"archived"});
  return [=](const CsvRow& row, Entries& out) {
    if (text::ascii_lower(archived(row)) == "true") {
      out.skipped.push_back(skip_text(title(row), "已归档"));
      return;
    }
    out.items.push_back(login_record(title(row), username(row), password(row), url(row), notes(row),
                                     totp(row), now));
  };
}

Read csv(ImportFormat format, Bytes bytes, std::string_view now) {
  Entries out;
  CsvRows read_row;
  auto scanned = scan_csv(bytes, [&](const CsvRow& row) {
    if (!read_row) {
      const CsvRow header = normalise_header(row);
      read_row = format == ImportFormat::bitwarden_csv ? bitwarden_csv(header, now)
                 : format == ImportFormat::keepass_csv ? keepass_csv(header, now)
                                                       : onepassword_csv(header, now);
      return true;
    }
    read_row(row, out);
    // One item past the limit is enough for the import to refuse the file.
    return out.items.size() <= max_items;
  });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return out;
}

}  // namespace readers
}  // namespace migrate
