// Feeds arbitrary bytes to the Bitwarden JSON reader: it must fail with its message, never crash.
#include <cstddef>
#include <cstdint>

#include "vault_client/migrate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)migrate::read_entries(migrate::ImportFormat::bitwarden_json, {data, size},
                              "2027-01-15T08:00:00.000Z");
  return 0;
}
