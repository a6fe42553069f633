// The whole import: detection from a name chosen by the first input byte, the
// reader it picks and the shared rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vault_client/migrate.hpp"

namespace {
class FixedClock final : public platform::Clock {
 public:
  platform::WallTime wall_now() const override { return {}; }
  platform::Uptime uptime_now() const override { return {}; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view names[] = {"export.csv", "export.json", "db.xml", "x.1pux"};
  static const FixedClock clock;
  (void)migrate::import(names[data[0] % 4], {data + 1, size - 1}, clock);
  return 0;
}
