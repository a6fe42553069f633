// One user-visible task per run, for whole-process timing: the benchmark
// bench_process starts this program again and again, so process start, the
// loader, first-use page faults and freeing at exit all count.
//
//   quillet_probe bare-derive      one crypto_pwhash as the core called it before
//   quillet_probe derive           one root-key derivation
//   quillet_probe open FOLDER      select, unlock and list a local vault
//   quillet_probe import FILE      read and import a file
//
// Prints the number of items (or 1 for a derivation) and the process's peak
// resident size in KiB (VmHWM), and exits 0 on success.
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vault_client/engine.hpp"
#include "vault_client/migrate.hpp"
#include "vault_client/platform_file.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/envelope.hpp"

namespace {

// VmHWM of this process alone: getrusage's maxrss would also count the
// program that started it, which Linux carries across exec.
long peak_resident_kib() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
  std::fclose(status);
  return kib;
}

void report(std::size_t count) {
  std::printf("%zu %ld\n", count, peak_resident_kib());
}

constexpr std::string_view kPassword = "correct horse battery staple";

int bare_derive() {
  if (sodium_init() < 0) return 2;
  const std::vector<unsigned char> input(19 + 1 + 4 + kPassword.size() + 32, 3);
  const std::vector<unsigned char> salt(16, 2);
  unsigned char out[32];
  if (crypto_pwhash(out, sizeof out, reinterpret_cast<const char*>(input.data()), input.size(),
                    salt.data(), 3, 64ull * 1024 * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return 1;
  report(1);
  return 0;
}

int derive() {
  const std::string secret = core::base64url_encode(std::vector<unsigned char>(32, 1));
  const std::string salt = core::base64url_encode(std::vector<unsigned char>(16, 2));
  if (!core::derive_root_key(core::as_bytes(kPassword), secret, salt)) return 1;
  report(1);
  return 0;
}

int open(const char* folder) {
  client::Engine engine(platform::system_clock());
  if (!engine.select(folder)) return 1;
  if (!engine.unlock(core::SecretText(kPassword))) return 1;
  auto rows = engine.list("", "");
  if (!rows) return 1;
  report(rows->size());
  return 0;
}

int import(const char* file) {
  auto fd = platform::open_existing(file, false);
  if (!fd) return 1;
  auto bytes = platform::read_bounded(fd->get(), migrate::max_file_bytes);
  if (!bytes) return 1;
  const std::string name = std::filesystem::path(file).filename().string();
  auto result = migrate::import(name, bytes->span());
  if (!result) return 1;
  report(result->items.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view task = argc > 1 ? argv[1] : "";
  if (task == "bare-derive" && argc == 2) return bare_derive();
  if (task == "derive" && argc == 2) return derive();
  if (task == "open" && argc == 3) return open(argv[2]);
  if (task == "import" && argc == 3) return import(argv[2]);
  std::fputs("usage: quillet_probe bare-derive | derive | open FOLDER | import FILE\n", stderr);
  return 64;
}
