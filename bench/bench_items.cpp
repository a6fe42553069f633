// Import of large files: a 10,000-entry KeePass 2 XML export (about 9.4 MB,
// laid out the way KeePassXC writes it) and a 20,000-item Bitwarden JSON
// export. "peak_rss_mib" is the process's peak resident size after the runs
// (it includes the generated input).
//
// Hostile files (deep groups, a million entries, a 1PUX bomb, 21 MB of CSV
// rows, a 64 MiB row of commas) report the resident growth of one import.
//
// Also writes the generated KeePass file when QUILLET_BENCH_WRITE_XML names a
// path, so other programs can be timed on the same input.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "import_fixtures.hpp"
#include "vault_client/migrate.hpp"

namespace {

using bench_fixtures::keepass_xml;

// Builds an unencrypted Bitwarden export of `items` logins, each with its own name, note, PIN
// field, URI, username and password. The comma goes before every item but the first, so the JSON
// stays valid. The id's last group is 100000000000 + i, so for i = 7 it ends "-100000000007":
// twelve digits and a distinct id for each item.
std::string bitwarden_json(int items) {
  std::string s = "{\n  \"encrypted\": false,\n  \"folders\": [],\n  \"items\": [\n";
  for (int i = 0; i < items; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) s += ",\n";
    s += R"(    {"id": "2b6f1c7e-8f43-4a57-9d0e-)" + std::to_string(100000000000 + i) +
         R"(", "organizationId": null, "folderId": null, "type": 1, "reprompt": 0, )"
         R"("name": "Site )" +
         n + R"(", "notes": "note )" + n +
         R"(", "favorite": false, )"
         R"("fields": [{"name": "PIN", "value": ")" +
         n +
         R"(", "type": 0}], )"
         R"("login": {"uris": [{"match": null, "uri": "https://site)" +
         n + R"(.example.com"}], "username": "user)" + n + R"(", "password": "pw-)" + n +
         R"(-secret", "totp": null}, "collectionIds": null})";
  }
  s += "\n  ]\n}";
  return s;
}

// On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB. It is the peak since the process
// started, so it also counts the generated input and any earlier benchmark in this run.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Views the string's bytes as unsigned chars without copying; the string must outlive the span.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

void BM_ImportKeePassXml10k(benchmark::State& state) {
  const std::string xml = keepass_xml(10000);
  // The file is written before the timed loop, so the write is not timed, and a path that cannot
  // be opened is skipped without any message.
  if (const char* path = std::getenv("QUILLET_BENCH_WRITE_XML")) {
    if (FILE* f = std::fopen(path, "wb")) {
      std::fwrite(xml.data(), 1, xml.size(), f);
      std::fclose(f);
    }
  }
  for (auto _ : state) {
    auto result = migrate::import("export.xml", bytes(xml));
    if (!result || result->items.size() != 10000) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(result);
  }
  state.counters["file_mb"] = static_cast<double>(xml.size()) / 1e6;
  state.counters["peak_rss_mib"] = peak_rss_mib();
  // The total is iterations times file size, so the reported rate is input bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_ImportKeePassXml10k)->Unit(benchmark::kMillisecond);

void BM_ImportBitwardenJson20k(benchmark::State& state) {
  const std::string json = bitwarden_json(20000);
  for (auto _ : state) {
    auto result = migrate::import("export.json", bytes(json));
    if (!result || result->items.size() != 20000) state.SkipWithError("import failed");
    benchmark::DoNotOptimize(result);
  }
  state.counters["file_mb"] = static_cast<double>(json.size()) / 1e6;
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ImportBitwardenJson20k)->Unit(benchmark::kMillisecond);

// ---- hostile files: each must be answered within a small multiple of its
// size. "growth_mib" is the peak resident size during one import above the
// size before it (the peak is reset through /proc/self/clear_refs first).

long status_kib(const char* field) {
  // Returns the number after the field name, or -1 if the file cannot be opened or the field is
  // missing. For "VmRSS:    12345 kB", atol skips the spaces and stops at " kB", giving 12345.
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, field, n) == 0) value = std::atol(line + n);
  std::fclose(f);
  return value;
}

void reset_peak() {
  // Returns freed heap to the system so the baseline does not carry the previous import's
  // leftovers. Writing "5" to clear_refs then resets VmHWM to the current resident size.
  malloc_trim(0);
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  // Reserving once keeps inputs of many megabytes from being reallocated as they grow.
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(part);
  return out;
}

std::string zip_one(const std::string& name, const std::string& data) {
  zip_error_t error;
  zip_error_init(&error);
  // zip_source_keep lets the empty buffer source outlive zip_close, which writes the finished
  // archive into it. The source is then reopened and copied out in 64 KiB chunks. The entry's data
  // is borrowed with freep 0, so `data` must live until zip_close.
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(source);
  zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
  zip_file_add(archive, name.c_str(), zip_source_buffer(archive, data.data(), data.size(), 0), 0);
  zip_close(archive);
  std::string out;
  zip_source_open(source);
  char buf[65536];
  zip_int64_t got;
  while ((got = zip_source_read(source, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(got));
  zip_source_close(source);
  zip_source_free(source);
  zip_error_fini(&error);
  return out;
}

void hostile(benchmark::State& state, const std::string& name, const std::string& content) {
  double growth = 0;
  for (auto _ : state) {
    reset_peak();
    const long before = status_kib("VmRSS:");
    auto result = migrate::import(name, bytes(content));
    // Growth is VmHWM after the import minus VmRSS before it, in MiB, and the largest over all
    // iterations is kept. `result` is destroyed at the end of each iteration, before the next
    // reset.
    growth = std::max(growth, static_cast<double>(status_kib("VmHWM:") - before) / 1024.0);
    benchmark::DoNotOptimize(result);
  }
  // Unlike file_mb above, this divides by 2^20 rather than 10^6.
  state.counters["file_mib"] = static_cast<double>(content.size()) / (1 << 20);
  state.counters["growth_mib"] = growth;
}

void BM_HostileKeePassDeepGroups(benchmark::State& state) {
  const std::string open = "<Group><Name>g</Name>";
  // 100,000 nested groups, with 20,000 empty entries at the innermost depth.
  hostile(state, "db.xml",
          "<KeePassFile><Root>" + repeat(open, 100000) + repeat("<Entry></Entry>", 20000) +
              repeat("</Group>", 100000) + "</Root></KeePassFile>");
}
BENCHMARK(BM_HostileKeePassDeepGroups)->Unit(benchmark::kMillisecond);

void BM_HostileKeePassMillionEntries(benchmark::State& state) {
  hostile(state, "db.xml", "<KeePassFile>" + repeat("<Entry></Entry>", 1000000) + "</KeePassFile>");
}
BENCHMARK(BM_HostileKeePassMillionEntries)->Unit(benchmark::kMillisecond);

void BM_Hostile1puxBomb(benchmark::State& state) {
  // The array is "[" plus 33,000,000 copies of "0," plus "0]", 66,000,002 bytes in all, stored as
  // one entry of a much smaller zip.
  hostile(state, "x.1pux", zip_one("export.data", "[" + repeat("0,", 33000000) + "0]"));
}
BENCHMARK(BM_Hostile1puxBomb)->Unit(benchmark::kMillisecond);

void BM_HostileCsvRows(benchmark::State& state) {
  // 2,600,000 rows of 8 bytes make 20,800,000 bytes after the header.
  hostile(state, "a.csv", "title,url,username,password\n" + repeat("t,u,n,p\n", 2600000));
}
BENCHMARK(BM_HostileCsvRows)->Unit(benchmark::kMillisecond);

void BM_HostileCsvCommaRow(benchmark::State& state) {
  const std::string header = "title,url,username,password\n";
  // Commas fill the file to exactly migrate::max_file_bytes as one row with no line ending.
  hostile(state, "a.csv", header + std::string(migrate::max_file_bytes - header.size(), ','));
}
BENCHMARK(BM_HostileCsvCommaRow)->Unit(benchmark::kMillisecond);

}  // namespace
