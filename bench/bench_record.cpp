// The record framework on an items.json-like document of about 5 MiB, beside
// nlohmann's plain DOM parse and dump of the same text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "vault_core/record.hpp"

namespace {

// Holds one item's sealed content; `format` starts at 2 and the write always emits it, so every
// envelope in the generated document carries that value.
struct BenchEnvelope {
  std::uint32_t format = 2;
  std::string nonce;
  std::string ciphertext;
};
struct BenchItem {
  std::string id;
  std::uint64_t revision = 0;
  BenchEnvelope envelope;
};
// The top-level document: a vault id, a generation number and the item list, which is where almost
// all of the document's bytes sit.
struct BenchDisk {
  std::uint32_t format = 1;
  std::string vault_id;
  std::uint64_t generation = 0;
  std::vector<BenchItem> items;
};

}  // namespace

// Each schema lists its fields in order and refuses unknown keys, so a read of text with any extra
// key fails instead of dropping it.
template <>
struct record::Schema<BenchEnvelope> {
  static constexpr auto unknown_keys = record::UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      record::field<&BenchEnvelope::format>("format"),
      record::field<&BenchEnvelope::nonce>("nonce"),
      record::field<&BenchEnvelope::ciphertext>("ciphertext"),
  };
};
template <>
struct record::Schema<BenchItem> {
  static constexpr auto unknown_keys = record::UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      record::field<&BenchItem::id>("id"),
      record::field<&BenchItem::revision>("revision"),
      record::field<&BenchItem::envelope>("envelope"),
  };
};
template <>
struct record::Schema<BenchDisk> {
  static constexpr auto unknown_keys = record::UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      record::field<&BenchDisk::format>("format"),
      record::field<&BenchDisk::vault_id>("vault_id"),
      record::field<&BenchDisk::generation>("generation"),
      record::field<&BenchDisk::items>("items"),
  };
};

namespace {

// Builds the text once, on first call, through a function-local static, and returns it by
// reference. Every benchmark reads this same string, so none of them pays for building it.
const std::string& document() {
  static const std::string text = [] {
    BenchDisk disk;
    disk.vault_id = "5f0c2a4e-8d1b-4c3a-9e7f-0a1b2c3d4e5f";
    disk.generation = 42;
    const std::string ciphertext(1100, 'A');
    // The loop stops on the item count, not on `i`. Each item adds a 1,100-byte ciphertext and a
    // 32-byte nonce, so 4,600 items come to about 5 MiB of text.
    for (int i = 0; disk.items.size() < 4600; ++i) {
      BenchItem item;
      // Adding 100000000000 always gives 12 digits, so ids keep one length. For example, i = 7
      // gives "00000000-0000-4000-8000-100000000007".
      item.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
      item.revision = static_cast<std::uint64_t>(i % 17);
      item.envelope.nonce = std::string(32, 'n');
      item.envelope.ciphertext = ciphertext;
      disk.items.push_back(std::move(item));
    }
    // Copies the written text into an owned string, which the static then keeps.
    return std::string(record::write(disk).view());
  }();
  return text;
}

// Each round decodes the whole document into typed structs, and throughput is counted in the
// document's bytes.
void BM_RecordRead(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto disk = record::read<BenchDisk>(text);
    if (!disk) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(disk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The baseline: nlohmann builds a generic DOM from the same text, with no schema checks.
void BM_NlohmannParse(benchmark::State& state) {
  const auto& text = document();
  for (auto _ : state) {
    auto json = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Decodes once outside the timed loop, so only encoding is timed. Throughput is counted against
// the source document's size.
void BM_RecordWrite(benchmark::State& state) {
  const auto disk = record::read<BenchDisk>(document()).value();
  for (auto _ : state) {
    auto text = record::write(disk);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

// Parses once before the loop, so only the dump is timed.
void BM_NlohmannDump(benchmark::State& state) {
  const auto json = nlohmann::json::parse(document());
  for (auto _ : state) {
    auto text = json.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document().size()));
}

BENCHMARK(BM_RecordRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

}  // namespace
