// Feeds arbitrary bytes to the 1PUX reader as the archive's export.data, past
// the archive's checksum that mutated archives rarely get right.
#include <cstddef>
#include <cstdint>

#include "readers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)migrate::readers::onepux_document({data, size}, "2027-01-15T08:00:00.000Z");
  return 0;
}
