#include <gtest/gtest.h>

#include "vault_core/record.hpp"

namespace {
struct Probe {
  std::uint32_t format = 0;
  std::string name;
};
}  // namespace

template <>
struct record::Schema<Probe> {
  static constexpr auto unknown_keys = record::UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      record::field<&Probe::format>("format"),
      record::field<&Probe::name>("name"),
  };
};

TEST(Record, Smoke) {
  auto r = record::read<Probe>(R"({"name":"a","format":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->format, 2u);
  EXPECT_EQ(record::write(*r).view(), R"({"format":2,"name":"a"})");
}
