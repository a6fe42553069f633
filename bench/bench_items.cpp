// Import of large files: a 10,000-entry KeePass 2 XML export (about 9.4 MB,
// laid out the way KeePassXC writes it) and a 20,000-item Bitwarden JSON
// export. "peak_rss_mib" is the process's peak resident size after the runs
// (it includes the generated input).
//
// Also writes the generated KeePass file when QUILLET_BENCH_WRITE_XML names a
// path, so other programs can be timed on the same input.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "import_fixtures.hpp"
#include "vault_client/migrate.hpp"

namespace {

using bench_fixtures::keepass_xml;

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

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

void BM_ImportKeePassXml10k(benchmark::State& state) {
  const std::string xml = keepass_xml(10000);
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

}  // namespace
