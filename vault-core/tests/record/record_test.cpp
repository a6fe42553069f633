// The record rules, shown on small records that use every kind of field.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vault_core/record.hpp"

namespace {

// A one-field strict record, used as Probe's list element so that strictness and the array form
// are checked when nested.
struct Inner {
  std::uint32_t n = 0;
};

// Strict record with every value kind and every absent rule.
struct Probe {
  // The declaration order here matches the schema below, which sets both the array-form positions
  // and the order in which keys are written.
  std::uint32_t format = 0;
  std::string name;
  std::optional<std::string> note;  // absent when missing, null allowed
  std::vector<Inner> list;          // defaults to empty
  std::uint64_t count = 7;          // defaults to a named value
};

// Lenient record (unknown keys skipped) with a map and a secret.
struct Loose {
  std::int32_t level = 0;
  std::map<std::string, std::uint32_t> seen;
  core::SecretText secret;
  std::optional<std::string> tag;
};

// Integer widths.
struct Widths {
  // Every field has a default, so {} and [] both read, and each bound test sets exactly one key.
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  bool flag = false;
};

// A record without the array form, whose empty values are left out.
struct Sparse {
  std::string kind;
  std::optional<std::string> extra;
};

}  // namespace

template <>
struct record::Schema<Inner> {
  // With refused, any key not listed in fields makes the read fail.
  static constexpr auto unknown_keys = record::UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{record::field<&Inner::n>("n")};
};

template <>
struct record::Schema<Probe> {
  static constexpr auto unknown_keys = record::UnknownKeys::refused;
  static constexpr bool array_form = true;
  // The tuple order gives the array positions 0 to 4. or_absent lets note be missing or null;
  // or_default lets list and count be missing, keeping their member initializers, so count stays
  // 7.
  static constexpr auto fields = std::tuple{
      record::field<&Probe::format>("format"),
      record::field<&Probe::name>("name"),
      record::field<&Probe::note>("note").or_absent(),
      record::field<&Probe::list>("list").or_default(),
      record::field<&Probe::count>("count").or_default(),
  };
};

template <>
struct record::Schema<Loose> {
  // With ignored, unknown keys are skipped, including any nested value under them.
  static constexpr auto unknown_keys = record::UnknownKeys::ignored;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      record::field<&Loose::level>("level"),
      record::field<&Loose::seen>("seen").or_default(),
      record::field<&Loose::secret>("secret").or_default(),
      record::field<&Loose::tag>("tag").or_absent(),
  };
};

template <>
struct record::Schema<Widths> {
  static constexpr auto unknown_keys = record::UnknownKeys::refused;
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      record::field<&Widths::u32>("u32").or_default(),
      record::field<&Widths::u64>("u64").or_default(),
      record::field<&Widths::i32>("i32").or_default(),
      record::field<&Widths::i64>("i64").or_default(),
      record::field<&Widths::flag>("flag").or_default(),
  };
};

template <>
struct record::Schema<Sparse> {
  static constexpr auto unknown_keys = record::UnknownKeys::refused;
  // With array_form false, an array input is refused for this record.
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      record::field<&Sparse::kind>("kind").or_default().omit_when_empty(),
      record::field<&Sparse::extra>("extra").or_absent().omit_when_absent(),
  };
};

using namespace std::literals;

namespace {

// Serializes and copies the result into a std::string so it can be compared with literals. The
// layout is compact unless one is given.
std::string written(const auto& value, record::Layout layout = record::Layout::compact) {
  return std::string(record::write(value, layout).view());
}

struct Case {
  std::string_view json;
  bool accepted;
};

// Runs the given reader on each JSON text and prints the text beside any mismatch.
void expect_cases(auto read, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.json), c.accepted) << c.json;
  }
}

TEST(RecordRead, ObjectAndArrayFormsReadAlike) {
  const auto from_object =
      record::read<Probe>(R"({"count":9,"list":[{"n":1}],"note":"x","name":"a","format":2})");
  // Positions follow schema order, and the nested Inner is itself in array form, as [1].
  const auto from_array = record::read<Probe>(R"([2,"a","x",[[1]],9])");
  ASSERT_TRUE(from_object);
  ASSERT_TRUE(from_array);
  // Both forms are written back in object form, in schema order whatever the input key order was.
  EXPECT_EQ(written(*from_object), written(*from_array));
  EXPECT_EQ(written(*from_object),
            R"({"format":2,"name":"a","note":"x","list":[{"n":1}],"count":9})");
}

TEST(RecordRead, StrictRecordRules) {
  expect_cases([](std::string_view j) { return record::read<Probe>(j).has_value(); },
               {
                   {R"( {"format":2,"name":"a"} )", true},  // white space around
                   {"\t\r\n{\"format\":2,\"name\":\"a\"}\n", true},
                   {R"({"format":2,"name":"a"} {})", false},  // a second value
                   {R"({"format":2,"name":"a"}x)", false},
                   {"{\"format\":2,\"name\":\"a\"}\0zz"sv, false},  // a NUL ends nothing
                   {"{\"format\":2,\"name\":\"a\"} \0"sv, false},
                   {"", false},
                   {"   ", false},
                   {R"("text")", false},
                   {"2", false},
                   {"null", false},
                   {R"({"format":2})", false},                             // name fails when absent
                   {R"({"format":2,"name":"a","Name":"b"})", false},       // case matters
                   {R"({"format":2,"name":"a","other":1})", false},        // unknown refused
                   {R"({"format":2,"name":"a","name":"a"})", false},       // repeated, same value
                   {R"({"format":2,"name":"a","na\u006de":"b"})", false},  // repeated via escape
                   {R"({"form\u0061t":2,"name":"a"})", true},         // escaped key is the field
                   {R"({"format":2,"name":null})", false},            // null not allowed
                   {R"({"format":2,"name":"a","note":null})", true},  // optional: null = absent
                   {R"({"format":2,"name":"a","list":null})", false},
                   {R"({"format":2,"name":"a","list":[{"n":1,"m":2}]})", false},  // nested strict
                   {R"({"format":2,"name":"a","list":[{}]})", false},
                   {R"({"format":"2","name":"a"})", false},
                   {R"({"format":2,"name":1})", false},
                   {R"({"format":2,"name":"\ud800"})", false},   // lone surrogate
                   {"{\"format\":2,\"name\":\"\xff\"}", false},  // not UTF-8
                   {R"({"format":2,"name":"a",})", false},
               });
}

TEST(RecordRead, OptionalMissingOrNullReadAlike) {
  const auto missing = record::read<Probe>(R"({"format":2,"name":"a"})");
  const auto null = record::read<Probe>(R"({"format":2,"name":"a","note":null})");
  ASSERT_TRUE(missing && null);
  // For an or_absent field, a missing key and an explicit null both give nullopt.
  EXPECT_FALSE(missing->note.has_value());
  EXPECT_FALSE(null->note.has_value());
  EXPECT_EQ(missing->count, 7u);  // the record's named default
  EXPECT_TRUE(missing->list.empty());
}

TEST(RecordRead, ArrayFormPositions) {
  expect_cases([](std::string_view j) { return record::read<Probe>(j).has_value(); },
               {
                   {R"([2,"a",null])", true},  // defaults after the optional
                   {R"([2,"a",null,[],9])", true},
                   {R"([2,"a",null,[],9,1])", false},  // one element too many
                   {R"([2,"a"])", false},              // the optional still needs its element
                   {R"([2])", false},
                   {R"([])", false},
                   {R"([2,"a",null,[[1,2]]])", false},  // nested array too long
               });
  auto r = record::read<Probe>(R"([2,"a",null])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 7u);
  // Where every field has a default, the empty array is the default record.
  EXPECT_TRUE(record::read<Widths>("[]"));
  // A record without the array form refuses it.
  EXPECT_FALSE(record::read<Sparse>(R"(["a"])"));
}

TEST(RecordRead, IntegerKindsAndBounds) {
  // Builds a one-key object such as {"u32":4294967295} and reports whether the read succeeded.
  auto accepted = [](const std::string& key, const std::string& number) {
    return record::read<Widths>("{\"" + key + "\":" + number + "}").has_value();
  };
  struct IntCase {
    const char* key;
    const char* number;
    bool ok;
  };
  // The bounds are each type's limits. -0 is refused for unsigned fields but accepted for signed
  // ones. Leading zeros, fractions, exponents, quoted numbers and booleans are refused for
  // integers, and numbers are refused for bool.
  const IntCase cases[] = {
      {"u32", "0", true},
      {"u32", "4294967295", true},
      {"u32", "4294967296", false},
      {"u32", "-1", false},
      {"u32", "-0", false},
      {"u32", "1.0", false},
      {"u32", "1e2", false},
      {"u32", "1E2", false},
      {"u32", "\"1\"", false},
      {"u32", "01", false},
      {"u32", "true", false},
      {"u32", "null", false},
      {"u64", "18446744073709551615", true},
      {"u64", "18446744073709551616", false},
      {"u64", "-0", false},
      {"i32", "-2147483648", true},
      {"i32", "2147483647", true},
      {"i32", "-2147483649", false},
      {"i32", "2147483648", false},
      {"i32", "-0", true},
      {"i32", "-1.5", false},
      {"i64", "-9223372036854775808", true},
      {"i64", "9223372036854775807", true},
      {"i64", "9223372036854775808", false},
      {"i64", "-9223372036854775809", false},
      {"flag", "true", true},
      {"flag", "1", false},
      {"flag", "\"true\"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accepted(c.key, c.number), c.ok) << c.key << "=" << c.number;
}

TEST(RecordRead, LenientRecordSkipsUnknownButNotRepeatedFields) {
  expect_cases([](std::string_view j) { return record::read<Loose>(j).has_value(); },
               {
                   {R"({"level":1,"x":{"deep":[1,{"y":null}]},"x":2})", true},
                   {R"({"level":1,"Level":"skipped"})", true},
                   {R"({"level":1,"level":1})", false},
                   {R"({"level":1,"x":1,"lev\u0065l":2})", false},
                   {R"({"level":1,"tag":"a","tag":null})", false},
               });
  const auto skipped = record::read<Loose>(R"({"x":[{"a":{}}],"level":-3})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->level, -3);
}

TEST(RecordRead, MapKeepsLaterRepeatedKeyAndWritesInByteOrder) {
  // In a map, a repeated key keeps its later value, so "b" ends as 5.
  const auto r = record::read<Loose>(R"({"level":0,"seen":{"x9":1,"x10":2,"b":3,"B":4,"b":5}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seen.at("b"), 5u);
  // Keys are written in byte order: "B" (0x42) before "b" (0x62), and "x10" before "x9" because
  // '1' sorts before '9'. secret and tag are written because Loose sets no omit rule.
  EXPECT_EQ(written(*r),
            R"({"level":0,"seen":{"B":4,"b":5,"x10":2,"x9":1},"secret":"","tag":null})");
}

TEST(RecordRead, NestingDepth) {
  // nested(n) builds n opening brackets followed by n closing ones. A depth of 128 is accepted and
  // 129 refused.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(record::parse(nested(128)));
  EXPECT_FALSE(record::parse(nested(129)));
  // A million levels are refused without exhausting the stack.
  EXPECT_FALSE(record::parse(nested(1'000'000)));
  // Unclosed input, both brackets and object openings, must also fail at the depth limit.
  EXPECT_FALSE(record::parse(std::string(1'000'000, '[')));
  std::string objects;
  for (int i = 0; i < 1'000'000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(record::read<Loose>(objects));
}

TEST(RecordRead, FromAnAlreadyParsedValue) {
  const auto json = nlohmann::json::parse(R"({"name":"a","format":2,"note":null})");
  // A value already parsed by nlohmann::json is held to the same rules: -1 and 1.0 are refused for
  // the uint32 field.
  const auto r = record::read<Probe>(json);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "a");
  EXPECT_FALSE(record::read<Probe>(nlohmann::json::parse(R"({"name":"a","format":-1})")));
  EXPECT_FALSE(record::read<Probe>(nlohmann::json::parse(R"({"name":"a","format":1.0})")));
}

TEST(RecordWrite, EscapesOnlyWhatMustBeEscaped) {
  Probe p;
  p.format = 1;
  // The explicit length takes exactly the 14 characters before the NUL. The NUL is appended
  // separately, since a literal "\0" would end a C-string constructor.
  p.name = std::string("q\"b\\s/\x7f\x01\x1f\b\t\n\f\r", 14) + std::string(1, '\0') + "中";
  const auto text = written(p);
  EXPECT_EQ(text,
            "{\"format\":1,\"name\":\"q\\\"b\\\\s/\x7f\\u0001\\u001f\\b\\t\\n\\f\\r\\u0000中\","
            "\"note\":null,\"list\":[],\"count\":7}");
  // Reading the output back must give the original bytes, including the NUL.
  const auto back = record::read<Probe>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, p.name);
}

TEST(RecordWrite, IndentedLayout) {
  Loose l;
  l.level = -2;
  l.seen = {{"a", 1}, {"b", 2}};
  // The indented layout puts two spaces per level and ": " after each key, with no newline after
  // the closing brace.
  EXPECT_EQ(written(l, record::Layout::indented),
            "{\n  \"level\": -2,\n  \"seen\": {\n    \"a\": 1,\n    \"b\": 2\n  },\n"
            "  \"secret\": \"\",\n  \"tag\": null\n}");
  Probe p;
  EXPECT_EQ(written(p, record::Layout::indented),
            "{\n  \"format\": 0,\n  \"name\": \"\",\n  \"note\": null,\n  \"list\": [],\n"
            "  \"count\": 7\n}");
}

TEST(RecordWrite, LeavesOutEmptyAndAbsentWhereTheRecordSaysSo) {
  EXPECT_EQ(written(Sparse{}), "{}");
  EXPECT_EQ(written(Sparse{"k", "e"}), R"({"kind":"k","extra":"e"})");
  EXPECT_EQ(written(Sparse{"", ""}), R"({"extra":""})");
}

TEST(RecordWrite, WriteReadWriteIsByteIdentical) {
  const char* inputs[] = {
      R"({"level":5,"seen":{"z":1,"a":2},"secret":"s\u00e9cr\u0000t","tag":"t"})",
      R"([-1,{},"",null])",
  };
  for (const char* input : inputs) {
    const auto first = record::read<Loose>(input);
    ASSERT_TRUE(first) << input;
    const auto text = written(*first);
    const auto second = record::read<Loose>(text);
    ASSERT_TRUE(second);
    EXPECT_EQ(written(*second), text);
    EXPECT_EQ(written(*second, record::Layout::indented),
              written(*first, record::Layout::indented));
  }
}

TEST(RecordValue, KeepsMembersInOrderWithRepeats) {
  // record::parse gives a generic Value that keeps members in input order, repeats included. -0 is
  // typed negative_integer, while 1.5 is typed number.
  const auto v = record::parse(R"({"b":1,"a":[true,null,-0,1.5,1.0,1e2,-0.0,1E+02],"b":"x"})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members().size(), 3u);
  EXPECT_EQ(v->members()[2].value.text_view(), "x");
  const auto& a = v->members()[1].value.elements();
  EXPECT_EQ(a[2].type(), record::Value::Type::negative_integer);
  EXPECT_EQ(a[3].type(), record::Value::Type::number);
  // Written back as read, members in input order.
  // Numbers keep the text they were read as.
  EXPECT_EQ(written(*v), R"({"b":1,"a":[true,null,-0,1.5,1.0,1e2,-0.0,1E+02],"b":"x"})");
}

// Short texts (a PIN, a one-time code) sit inside the string object, out of
// the zeroing allocator's reach; the value must wipe them itself.
TEST(RecordValue, ShortTextsLeaveNothingBehind) {
  // holds_secret searches the object's own bytes, not its heap, for the tail "11-pin". Overwriting
  // with a shorter text, or moving out, changes only the leading bytes, so finding the tail means
  // inline bytes were left behind.
  constexpr std::string_view kSecret = "4711-pin";
  // Its tail: a shorter text written over it, or a move, changes only the first bytes.
  const auto holds_secret = [&](const auto& object) {
    const std::string_view bytes(reinterpret_cast<const char*>(&object), sizeof object);
    return bytes.find(kSecret.substr(2)) != std::string_view::npos;
  };

  std::optional<record::Value> dropped;
  dropped.emplace(record::Value::text(kSecret));
  // This check first confirms the text really sits inline; without it, the checks below would pass
  // even if nothing were ever wiped.
  ASSERT_TRUE(holds_secret(dropped));
  dropped.reset();
  EXPECT_FALSE(holds_secret(dropped));

  std::optional<record::Value> overwritten;
  overwritten.emplace(record::Value::text(kSecret));
  *overwritten = record::Value::unsigned_integer(7);
  EXPECT_FALSE(holds_secret(overwritten));
  *overwritten = record::Value::text(kSecret);
  *overwritten = record::Value::text("x");
  EXPECT_FALSE(holds_secret(overwritten));

  // The parser hands its text buffer over; what a short text leaves there goes too.
  record::Text source(kSecret.data(), kSecret.size());
  // After the move, the moved-from record::Text must hold no copy of the secret.
  const record::Value taken = record::Value::text(std::move(source));
  EXPECT_EQ(taken.text_view(), kSecret);
  EXPECT_FALSE(holds_secret(source));
}

}  // namespace
