// 1Password's 1PUX export: a zip archive whose entry export.data holds one
// JSON document of accounts, vaults and items. The archive is read from
// memory; the entry's bytes hold every secret of the export and are wiped.
#include <zip.h>

#include <memory>

#include "readers.hpp"
#include "vault_client/generic_json.hpp"

namespace migrate::readers {
namespace {

using record::Value;

// JSON compresses well, but not a hundredfold: an entry that inflates beyond
// that (and beyond a size any ratio allows) is a decompression bomb, refused
// before a byte of it is inflated.
constexpr zip_uint64_t max_ratio = 100;
// Entries up to this size skip the ratio test, so small exports that compress unusually well still
// open; only larger ones must keep within max_ratio.
constexpr zip_uint64_t ratio_free_bytes = 1u << 20;

// A missing member or one that is not an array gives an empty span, so the nested loops below
// simply run zero times over absent parts of the export.
std::span<const Value> objects_of(const Value* object, std::string_view key) {
  const Value* v = member(object, key);
  if (v == nullptr || !v->is_array()) return {};
  return v->elements();
}

struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::expected<core::SecretBytes, std::string> read_export_data(Bytes bytes) {
  const std::string not_zip = "1PUX 文件无法打开（不是有效的 zip）。";
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return std::unexpected(not_zip);
  }
  // On success the archive owns the source; on failure the caller still does, hence the
  // zip_source_free below. The archive is declared before the file handle, so the file closes
  // first when the function returns.
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return std::unexpected(not_zip);
  }
  const std::string missing = "1PUX 里没有 export.data。";
  const zip_int64_t index = zip_name_locate(archive.get(), "export.data", 0);
  if (index < 0) return std::unexpected(missing);
  const auto entry = static_cast<zip_uint64_t>(index);
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), entry, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
    return std::unexpected(missing);
  // No password is ever offered, so an encrypted entry does not open.
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive.get(), entry, 0));
  if (!file) return std::unexpected(missing);
  if (stat.size > max_file_bytes) return std::unexpected(std::string("1PUX 内容超过 64 MB。"));
  const std::string failed = "1PUX 读取失败。";
  // Example: a 10 MiB entry needs at least 10485760 / 100 = 104857 compressed bytes, so stored in
  // 50 KiB it is refused and in 200 KiB it passes. Over 1 MiB, an unknown compressed size is
  // refused too.
  if (stat.size > ratio_free_bytes &&
      (!(stat.valid & ZIP_STAT_COMP_SIZE) || stat.size / max_ratio > stat.comp_size))
    return std::unexpected(failed);

  core::SecretBytes data(static_cast<std::size_t>(stat.size));
  std::size_t done = 0;
  while (done < data.size()) {
    const zip_int64_t n = zip_fread(file.get(), data.data() + done, data.size() - done);
    // A return of 0 before the buffer is full means the entry is shorter than its recorded size; a
    // negative value is a read or inflate error.
    if (n <= 0) return std::unexpected(failed);
    done += static_cast<std::size_t>(n);
  }
  // Reading on to the end makes libzip check the CRC, and shows an entry
  // that holds more than its recorded size.
  unsigned char extra;
  // This extra read must return exactly 0: a byte means excess data, and -1 covers a failed check.
  if (zip_fread(file.get(), &extra, 1) != 0) return std::unexpected(failed);
  return data;
}

// The text of a section field's value: its first member by name, as text.
core::SecretText first_member_text(const Value& object) {
  // Picks the member whose key sorts lowest by byte comparison, not the first in document order:
  // {"string": "a", "concealed": "b"} gives "b". An empty object gives empty text; a non-text
  // value goes through write_generic.
  const Value::Member* first = nullptr;
  for (const auto& m : object.members())
    if (first == nullptr || std::string_view(m.key) < std::string_view(first->key)) first = &m;
  if (first == nullptr) return {};
  if (first->value.is_text()) return core::SecretText(first->value.text_view());
  return client::write_generic(first->value);
}

}  // namespace

Read onepux(Bytes bytes, std::string_view now) {
  auto data = read_export_data(bytes);
  if (!data) return std::unexpected(std::move(data.error()));
  return onepux_document(data->span(), now);
}

Read onepux_document(Bytes json, std::string_view now) {
  auto doc = record::parse(json);
  if (!doc) return std::unexpected(std::string("1PUX 的 export.data 无法解析。"));

  Entries out;
  for (const Value& account : objects_of(&*doc, "accounts")) {
    for (const Value& vault : objects_of(&account, "vaults")) {
      for (const Value& item : objects_of(&vault, "items")) {
        const Value* overview = object_of(&item, "overview");
        const Value* details = object_of(&item, "details");
        const std::string_view title = text_of(overview, "title");
        const std::string_view address = text_of(overview, "url");
        const Value* trashed = member(&item, "trashed");
        // Skipped when state is "archived" or trashed is the boolean true; a trashed member of
        // another type does not skip. Skipped items are reported by title.
        if (text_of(&item, "state") == "archived" ||
            (trashed != nullptr && trashed->is_boolean() && trashed->as_boolean())) {
          out.skipped.push_back(skip_text(title, "已归档或在回收站"));
          continue;
        }
        const std::string_view category = text_of(&item, "categoryUuid");
        const std::string_view notes = text_of(details, "notesPlain");
        // Category "003" becomes a note from title and notesPlain alone, without login or section
        // fields.
        if (category == "003") {
          out.items.push_back(note_record(title, notes, now));
          continue;
        }
        std::string_view username, password;
        for (const Value& field : objects_of(details, "loginFields")) {
          const std::string_view designation = text_of(&field, "designation");
          if (designation == "username")
            username = text_of(&field, "value");
          else if (designation == "password")
            password = text_of(&field, "value");
        }
        std::string_view totp;
        std::vector<core::SecretText> lines;
        for (const Value& section : objects_of(details, "sections")) {
          for (const Value& field : objects_of(&section, "fields")) {
            const Value* value = object_of(&field, "value");
            if (value == nullptr) continue;
            // A section field whose value has a text totp member supplies the one-time code (the
            // last such field wins) and is not listed among the note lines.
            if (const Value* code = member(value, "totp"); code && code->is_text()) {
              totp = code->text_view();
              continue;
            }
            const std::string_view name = text_of(&field, "title");
            core::SecretText shown = first_member_text(*value);
            // Fields without a title or with empty value text are dropped; the rest become lines
            // such as "PIN: 1234".
            if (name.empty() || shown.empty()) continue;
            core::SecretText line(name);
            line.append(": ");
            line.append(shown.view());
            lines.push_back(std::move(line));
          }
        }
        AccountRecord r = login_record(title, username, password, address, notes, totp, now);
        // Category "001" keeps only login data and drops section lines. Other categories add the
        // lines to the notes and, with neither username nor password, become a secure_note whose
        // notes move into extra as body, replacing whatever extra login_record set.
        if (category != "001") {
          append_note_lines(r.notes, lines);
          if (username.empty() && password.empty()) {
            r.kind = core::SecretText("secure_note");
            r.extra.clear();
            r.extra.emplace("body", std::move(r.notes));
            r.notes = core::SecretText();
          }
        }
        out.items.push_back(std::move(r));
      }
    }
  }
  // An export whose items were all skipped still succeeds, so the skipped list can be shown; only
  // one with no items at all is an error.
  if (out.items.empty() && out.skipped.empty())
    return std::unexpected(std::string("1PUX 里没有条目。"));
  return out;
}

}  // namespace migrate::readers
