// Hostile files, made here: each gets its sentence while the heap stays
// within a small multiple of the file. The heap limit makes a reader that
// would hold far more fail at once instead of taking the machine's memory.
#include <gtest/gtest.h>

#include "expect_error.hpp"
#include "heap_watch.hpp"
#include "items_test_support.hpp"

namespace {

// By doubling: the inputs run to tens of megabytes.
std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  if (times > 0) out.append(part);
  while (out.size() * 2 <= part.size() * times) out.append(out);
  out.append(out.data(), part.size() * times - out.size());
  return out;
}

std::string nested_groups(std::size_t depth, std::string_view name, std::size_t entries) {
  const std::string open = "<Group><Name>" + std::string(name) + "</Name>";
  return "<KeePassFile><Root>" + repeat(open, depth) + repeat("<Entry></Entry>", entries) +
         repeat("</Group>", depth) + "</Root></KeePassFile>";
}

constexpr std::string_view too_many = "条目超过 20000 条，未开始导入。";

TEST(BoundedImport, HostileFilesAreAnsweredWithinASmallMultipleOfTheirSize) {
  const std::string csv_header = "title,url,username,password\n";
  struct Case {
    std::string what;
    std::string name;
    std::string content;
    std::string error;  // empty: the import succeeds with no items
  };
  const std::vector<Case> cases = {
      {"100,000 nested groups, then 20,000 entries", "db.xml", nested_groups(100'000, "", 20'000),
       "KeePass XML 无法解析。"},
      {"a 100 KB group path carried by 5,000 entries", "db.xml",
       nested_groups(40, std::string(2'500, 'p'), 5'000), "KeePass XML 无法解析。"},
      {"a million entries", "db.xml",
       "<KeePassFile>" + repeat("<Entry></Entry>", 1'000'000) + "</KeePassFile>",
       std::string(too_many)},
      {"export.data inflating to 66 MB of zeros", "x.1pux",
       items_test::make_zip({{"export.data", "[" + repeat("0,", 33'000'000) + "0]"}}),
       "1PUX 读取失败。"},
      {"21 MB of CSV rows", "a.csv", csv_header + repeat("t,u,n,p\n", 2'600'000),
       std::string(too_many)},
      {"a 64 MiB row of commas", "a.csv",
       csv_header + std::string(migrate::max_file_bytes - csv_header.size(), ','), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t budget = 4 * c.content.size() + (1u << 20);
    std::expected<migrate::ImportResult, std::string> result;
    bool reached = false;
    {
      quillet_testing::HeapLimit limit(budget);
      result = items_test::import(c.name, c.content);
      reached = limit.reached();
    }
    EXPECT_FALSE(reached) << "the import asked for more than " << budget << " bytes";
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_TRUE(result->items.empty());
    } else {
      EXPECT_ERROR(result, c.error);
    }
  }
}

// Running out of memory anywhere in an import is an unreadable file, never an
// exception that ends the program.
TEST(BoundedImport, AllocationFailureGivesTheParseSentence) {
  const std::string entry = "<Entry><String><Key>Title</Key><Value>t</Value></String></Entry>";
  const std::string xml = "<KeePassFile>" + repeat(entry, 2'000) + "</KeePassFile>";
  std::expected<migrate::ImportResult, std::string> result;
  {
    quillet_testing::HeapLimit limit(32 * 1024);
    result = items_test::import("db.xml", xml);
  }
  EXPECT_ERROR(result, "KeePass XML 无法解析。");
}

}  // namespace
