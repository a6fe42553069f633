// Import from and export to other password managers' files, for account mode.
//
// `import` recognises the format of one file, reads its entries into new
// account records (in memory only: nothing is encrypted, stored or sent) and
// applies the rules all formats share. `export_records` writes account records
// as one file of Bitwarden JSON, CSV or KeePass 2.x XML. Every text that may
// hold item content (records, skipped reasons, file bytes) wipes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault_client/account_item.hpp"
#include "vault_client/clock.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace migrate {

using account_session::AccountRecord;

enum class ImportFormat : std::uint8_t {
  bitwarden_json = 0,
  bitwarden_csv = 1,
  keepass_xml = 2,
  keepass_csv = 3,
  onepassword_csv = 4,
  onepassword_1pux = 5,
};

// The name the caller shows to the user, e.g. "KeePass XML".
std::string_view display_name(ImportFormat format);

inline constexpr std::size_t max_file_bytes = 64u << 20;
// What an empty file, or one above max_file_bytes, is told.
inline constexpr std::string_view empty_or_too_large_text = "文件为空或超过 64 MB。";
inline constexpr std::size_t detect_bytes = 4096;
inline constexpr std::size_t max_items = 20000;
inline constexpr std::size_t max_title_chars = 200;

// What a reader found: records in file order, and one text for the user per
// entry that was left out or only partly taken.
struct Entries {
  std::vector<AccountRecord> items;
  std::vector<core::SecretText> skipped;
};

struct ImportResult {
  std::vector<AccountRecord> items;
  std::vector<core::SecretText> skipped;
  ImportFormat format = ImportFormat::bitwarden_json;
};

// Recognises the format from the file's name (its last path component) and at
// most its first 4,096 bytes.
std::expected<ImportFormat, std::string> detect(std::string_view file_name,
                                                std::span<const unsigned char> bytes);

// Detects, reads and applies the shared rules (item limit, fallback titles,
// empty logins dropped). The clock stamps `updated_at` of the new records.
std::expected<ImportResult, std::string> import(
    std::string_view file_name, std::span<const unsigned char> bytes,
    const platform::Clock& clock = platform::system_clock());

// The reader of one format alone, before the shared rules; `now` is the
// `updated_at` text of every record it builds.
std::expected<Entries, std::string> read_entries(ImportFormat format,
                                                 std::span<const unsigned char> bytes,
                                                 std::string_view now);

// ---------------------------------------------------------------- shared rules

// "YYYY-MM-DDTHH:MM:SS.000Z" in UTC; times before 1970 give the epoch.
std::string utc_timestamp(platform::WallTime time);

// A login: title, username, url and totp trimmed; password and notes as given;
// `extra` holds "totp" only when the trimmed secret is not empty.
AccountRecord login_record(std::string_view title, std::string_view username,
                           std::string_view password, std::string_view url, std::string_view notes,
                           std::string_view totp, std::string_view now);

// A secure note: title trimmed, the text unchanged in `extra` "body".
AccountRecord note_record(std::string_view title, std::string_view text, std::string_view now);

// Gives an untitled record the host of its url, its url, its username or
// "未命名条目", and cuts every title to 200 characters.
void fallback_title(AccountRecord& record);

// Appends lines to notes: one line feed first when the notes are not empty,
// the lines joined by line feeds, none at the end.
void append_note_lines(core::SecretText& notes, std::span<const core::SecretText> lines);

// ---------------------------------------------------------------- CSV

// One CSV row: the text of its cells side by side in one zeroing buffer and
// where each cell ends, so a row costs its bytes and four more per cell.
class CsvRow {
 public:
  std::size_t size() const noexcept { return ends_.size(); }
  bool empty() const noexcept { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return text_.view().substr(begin, ends_[i] - begin);
  }
  // Adds text to the cell being built, and ends that cell.
  void append(std::string_view text) { text_.append(text); }
  void push_back(char c) { text_.push_back(c); }
  void end_cell() { ends_.push_back(static_cast<std::uint32_t>(text_.size())); }
  // Adds empty cells before the cell being built.
  void add_empty_cells(std::size_t count) {
    ends_.insert(ends_.end(), count, ends_.empty() ? 0 : ends_.back());
  }
  // The cell being built: the bytes appended since the last cell ended.
  std::string_view open_cell() const noexcept {
    return text_.view().substr(ends_.empty() ? 0 : ends_.back());
  }
  void clear() noexcept {
    text_.clear();
    ends_.clear();
  }

 private:
  core::SecretText text_;
  std::vector<std::uint32_t> ends_;
};

struct CsvTable {
  // Trimmed, outer quotes removed, ASCII lower case. In a file without a
  // header line the first row (a password among it) stands here, so it lives
  // in the zeroing row type like every other row.
  CsvRow header;
  std::vector<CsvRow> rows;
};

std::expected<CsvTable, std::string> read_csv(std::span<const unsigned char> bytes);

// Reads the rows one by one, as read_csv does, and hands each row that is not
// blank (the header row included) to on_row; reading stops early when on_row
// answers false. The row is reused for the next one.
std::expected<void, std::string> scan_csv(std::span<const unsigned char> bytes,
                                          const std::function<bool(const CsvRow&)>& on_row);

// ---------------------------------------------------------------- export

enum class ExportFormat : std::uint8_t { bitwarden_json = 0, csv = 1, keepass_xml = 2 };

// The bytes (UTF-8) of one export file holding the records in the given order.
std::expected<core::SecretText, std::string> export_records(std::span<const AccountRecord> records,
                                                            ExportFormat format);

// One record as a Bitwarden item object (with a fresh random id).
record::Value item_to_bitwarden(const AccountRecord& record);

// XML's special characters replaced (& first, then <, >, "); characters that
// XML 1.0 cannot carry become U+FFFD so the document always parses.
core::SecretText xml_escape(std::string_view text);

}  // namespace migrate
