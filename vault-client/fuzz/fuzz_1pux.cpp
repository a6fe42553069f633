// Feeds arbitrary bytes to the 1PUX reader: it must fail with its message, never crash.
#include <cstddef>
#include <cstdint>

#include "vault_client/migrate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)migrate::read_entries(migrate::ImportFormat::onepassword_1pux, {data, size},
                              "2027-01-15T08:00:00.000Z");
  return 0;
}
