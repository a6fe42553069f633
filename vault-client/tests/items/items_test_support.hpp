// Shared helpers of the item-kind and transfer tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>

#include "fake_clock.hpp"
#include "vault_client/migrate.hpp"

namespace items_test {

// Views the string's bytes as unsigned char without copying, so the span is valid only while the
// string's storage lives.
inline std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The fake clock's start (1,800,000,000 s) as the importers stamp it.
inline constexpr std::string_view fake_now = "2027-01-15T08:00:00.000Z";

// The clock is a function-local static, so every import in a test binary stamps the same time.
inline std::expected<migrate::ImportResult, std::string> import(std::string_view name,
                                                                std::string_view content) {
  static const testing_support::FakeClock clock;
  return migrate::import(name, bytes(content), clock);
}

// Copies each SecretText's view into a plain string so gtest can compare and print the list.
inline std::vector<std::string> texts(const std::vector<core::SecretText>& v) {
  std::vector<std::string> out;
  for (const auto& t : v) out.emplace_back(t.view());
  return out;
}

// Builds a complete record with every text wrapped in SecretText and updated_at set to fake_now,
// so it can be compared field by field with importer output.
inline migrate::AccountRecord make(
    std::string_view kind, std::string_view title, std::string_view username = {},
    std::string_view password = {}, std::string_view url = {}, std::string_view notes = {},
    std::initializer_list<std::pair<std::string_view, std::string_view>> extra = {}) {
  migrate::AccountRecord r;
  r.kind = core::SecretText(kind);
  r.title = core::SecretText(title);
  r.username = core::SecretText(username);
  r.password = core::SecretText(password);
  r.url = core::SecretText(url);
  r.notes = core::SecretText(notes);
  for (const auto& [k, v] : extra) r.extra.emplace(std::string(k), core::SecretText(v));
  r.updated_at = core::SecretText(fake_now);
  return r;
}

// The "<absent>" sentinel separates a key that was never set from one set to an empty value.
inline std::string extra(const migrate::AccountRecord& r, const std::string& key) {
  auto it = r.extra.find(key);
  return it == r.extra.end() ? "<absent>" : std::string(it->second.view());
}

// QUILLET_TEST_DIR comes from the build. If the file cannot be opened, nothing is streamed and an
// empty string is returned, which is why callers assert non-empty.
inline std::string fixture(std::string_view name) {
  const auto path = std::filesystem::path(QUILLET_TEST_DIR) / "fixtures" / name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ZipEntry {
  std::string name;
  std::string data;
  // encrypted applies AES-256 to the entry, and stored turns off its compression.
  bool encrypted = false;
  bool stored = false;
};

// An archive built in memory with libzip.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  // The archive is written into this empty memory source. zip_source_keep adds a reference so the
  // source survives zip_close, which would otherwise free it along with the archive.
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(source);
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr);
  for (const auto& e : entries) {
    // With freep 0 the entry's bytes are referenced, not copied. They are read only at zip_close,
    // which is fine because entries outlives the call. ZIP_FL_OVERWRITE lets a repeated name
    // replace the earlier entry.
    zip_source_t* data = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_OVERWRITE);
    EXPECT_GE(index, 0);
    const auto i = static_cast<zip_uint64_t>(index);
    if (e.encrypted) {
      EXPECT_EQ(zip_file_set_encryption(archive, i, ZIP_EM_AES_256, "pw"), 0);
    }
    if (e.stored) {
      EXPECT_EQ(zip_set_file_compression(archive, i, ZIP_CM_STORE, 0), 0);
    }
  }
  // zip_close writes the finished archive into the kept source. The source is then reopened and
  // drained in 64 KiB chunks until zip_source_read returns 0 or an error.
  EXPECT_EQ(zip_close(archive), 0);
  std::string out;
  EXPECT_EQ(zip_source_open(source), 0);
  char buf[65536];
  zip_int64_t n;
  while ((n = zip_source_read(source, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  zip_source_close(source);
  // Drops the extra reference taken by zip_source_keep, releasing the buffer.
  zip_source_free(source);
  zip_error_fini(&error);
  return out;
}

}  // namespace items_test
