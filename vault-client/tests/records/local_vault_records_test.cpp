// The files of a local vault: item record, items.json, backups, set-up file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "records_test_support.hpp"
#include "vault_client/local_vault_records.hpp"

namespace {

using namespace records_test;
using core::Backup;
using core::Disk;
using core::LegacyBackup;
using core::Record;
using core::SetupFile;

// A record needs only a title; kind then defaults to "login" and the other four text fields to
// empty, in both the object and the positional array form.
TEST(LocalRecord, TitleAloneTakesTheDefaults) {
  // In the array form the kind comes first, so ["login","Mail"] sets kind and title.
  for (std::string_view json : {R"({"title":"Mail"})", R"(["login","Mail"])"}) {
    SCOPED_TRACE(json);
    auto r = record::read<Record>(json);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, "login");
    EXPECT_EQ(r->title, "Mail");
    EXPECT_TRUE(r->url.empty() && r->username.empty() && r->secret.empty() && r->notes.empty());
  }
}

// Unlike the sync state, a record rejects any unknown key, such as id or revision; text fields may
// not be null, the array form takes two to six positions, and escaped key names are decoded before
// matching.
TEST(LocalRecord, ReadRules) {
  // A one-element array fails because its only position is the kind, leaving the required title
  // absent.
  expect_reads<Record>({
      {"all six",
       R"({"kind":"note","title":"t","url":"u","username":"n","secret":"s","notes":"x"})", true},
      {"keys in another order", R"({"notes":"x","title":"t","kind":"ssh"})", true},
      {"escaped key names a field", R"({"ti\u0074le":"t"})", true},
      {"whitespace around", " \t\r\n{\"title\":\"t\"}\n ", true},
      {"array stopping after title", R"(["note","t","u"])", true},
      {"array of all six", R"(["note","t","u","n","s","x"])", true},
      {"empty object", "{}", false},
      {"one text: it is the kind", R"(["t"])", false},
      {"empty array", "[]", false},
      {"seven elements", R"(["note","t","u","n","s","x","y"])", false},
      {"id beside the six", R"({"title":"t","id":"a"})", false},
      {"revision beside the six", R"({"title":"t","revision":1})", false},
      {"key in other case", R"({"Title":"t"})", false},
      {"title twice", R"({"title":"t","title":"t"})", false},
      {"title null", R"({"title":null})", false},
      {"url null", R"({"title":"t","url":null})", false},
      {"title a number", R"({"title":1})", false},
      {"text at top", R"("t")", false},
      {"a second value", R"({"title":"t"} {})", false},
      {"trailing character", R"({"title":"t"}x)", false},
      {"empty input", "", false},
      {"blank input", "  ", false},
  });
}

// Every one of the six keys is written, including empty ones, always in the order kind, title,
// url, username, secret, notes, whatever order the input used.
TEST(LocalRecord, WritesEverySixKeysInOrder) {
  auto r = record::read<Record>(R"({"title":"t"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(written(*r),
            R"({"kind":"login","title":"t","url":"","username":"","secret":"","notes":""})");
}

TEST(LocalRecord, EscapesAndNonAsciiSurviveARoundTrip) {
  Record r;
  r.title = core::SecretText("q\"b\\s/\x01\x1f\b\t\n\f\r\x7f");
  r.notes = core::SecretText("密码 ✓");
  const std::string text = written(r);
  EXPECT_EQ(text,
            "{\"kind\":\"login\",\"title\":\"q\\\"b\\\\s/\\u0001\\u001f\\b\\t\\n\\f\\r\x7f\","
            "\"url\":\"\",\"username\":\"\",\"secret\":\"\",\"notes\":\"密码 ✓\"}");
  // Reading the written text back must give a record equal to the original, so no escape loses or
  // changes a byte.
  auto back = record::read<Record>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

// Besides text, the reader takes an already parsed nlohmann::json value and applies the same
// rules: array form accepted, unknown "id" key rejected.
TEST(LocalRecord, ReadsThePagesParsedValue) {
  nlohmann::json page = {{"kind", "login"}, {"title", "t"},  {"url", "https://a.example"},
                         {"username", "u"}, {"secret", "s"}, {"notes", ""}};
  auto r = record::read<Record>(page);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->secret, "s");
  EXPECT_TRUE(record::read<Record>(nlohmann::json::array({"note", "t"})).has_value());
  EXPECT_FALSE(record::read<Record>(nlohmann::json{{"title", "t"}, {"id", "x"}}).has_value());
}

// A whole items file with one item; "$E" is replaced by the shared envelope text.
const std::string kDisk = with_envelope(
    R"({"format":2,"vault_id":"v1","generation":7,"items":[{"id":"i1","revision":3,"envelope":$E}]})");

// Generation is an unsigned 64-bit integer: its maximum reads, while negative values, fractions,
// 1.0, an exponent, quoted digits and 2^64 all fail; format must fit 32 bits, and unknown keys
// fail at the file, item and envelope levels.
TEST(LocalDisk, ReadRules) {
  expect_reads<Disk>({
      {"complete", kDisk, true},
      {"array form", with_envelope(R"([2,"v1",7,[["i1",3,$E]]])"), true},
      {"no items", R"({"format":2,"vault_id":"v","generation":0,"items":[]})", true},
      {"largest generation",
       R"({"format":2,"vault_id":"v","generation":18446744073709551615,"items":[]})", true},
      {"items missing", R"({"format":2,"vault_id":"v","generation":0})", false},
      {"items null", R"({"format":2,"vault_id":"v","generation":0,"items":null})", false},
      {"unknown key", R"({"format":2,"vault_id":"v","generation":0,"items":[],"x":1})", false},
      {"negative generation", R"({"format":2,"vault_id":"v","generation":-1,"items":[]})", false},
      {"fraction", R"({"format":2,"vault_id":"v","generation":1.5,"items":[]})", false},
      {"integral fraction", R"({"format":2,"vault_id":"v","generation":1.0,"items":[]})", false},
      {"exponent", R"({"format":2,"vault_id":"v","generation":1e2,"items":[]})", false},
      {"generation in quotes", R"({"format":2,"vault_id":"v","generation":"1","items":[]})", false},
      {"beyond 64 bits",
       R"({"format":2,"vault_id":"v","generation":18446744073709551616,"items":[]})", false},
      {"format beyond 32 bits", R"({"format":4294967296,"vault_id":"v","generation":0,"items":[]})",
       false},
      {"array one short", R"([2,"v",0])", false},
      {"array one long", R"([2,"v",0,[],1])", false},
      {"item with unknown key", with_envelope(R"({"format":2,"vault_id":"v","generation":0,"items":[
           {"id":"i","revision":1,"envelope":$E,"title":"t"}]})"),
       false},
      {"item without envelope",
       R"({"format":2,"vault_id":"v","generation":0,"items":[{"id":"i","revision":1}]})", false},
      {"envelope with unknown key",
       R"({"format":2,"vault_id":"v","generation":0,"items":[{"id":"i","revision":1,
           "envelope":{"format":2,"nonce":"n","ciphertext":"c","aad":"x"}}]})",
       false},
      {"negative revision", with_envelope(R"({"format":2,"vault_id":"v","generation":0,"items":[
           {"id":"i","revision":-1,"envelope":$E}]})"),
       false},
  });
}

TEST(LocalDisk, WriterGivesTheSameBytesForTheSameRecord) {
  // Whitespace, key order and array form of the input do not matter.
  const std::string reordered = with_envelope(
      "{ \"items\" : [ [\"i1\", 3, $E] ],\n \"generation\": 7, \"vault_id\": \"v1\", "
      "\"format\": 2 }");
  // Whitespace, key order and the item's array form are all dropped by the rewrite, giving exactly
  // kDisk.
  const std::string first = rewritten<Disk>(reordered);
  EXPECT_EQ(first, kDisk);
  // Rewriting the output again gives the same bytes, so the written form is a fixed point.
  EXPECT_EQ(rewritten<Disk>(first), first);
}

// A new-style backup: backup_format and backup_id, the items, and a manifest envelope.
const std::string kBackup =
    with_envelope(R"({"backup_format":1,"format":2,"vault_id":"v1","backup_id":"b1",)"
                  R"("items":[{"id":"i1","revision":3,"envelope":$E}],"manifest":$E})");

// The two backup types tell each other apart only through strict key checks: a legacy file lacks
// backup_format and manifest, so it fails Backup, and a new file carries backup_format, which
// LegacyBackup rejects as unknown.
TEST(LocalBackup, ReadRulesOfBothForms) {
  const std::string legacy = with_envelope(
      R"({"format":2,"vault_id":"v1","items":[{"id":"i1","revision":3,"envelope":$E}]})");
  expect_reads<Backup>({
      {"complete", kBackup, true},
      {"array form", with_envelope(R"([1,2,"v1","b1",[],$E])"), true},
      {"legacy file", legacy, false},
      {"without manifest",
       R"({"backup_format":1,"format":2,"vault_id":"v","backup_id":"b","items":[]})", false},
      {"unknown key", with_envelope(R"({"backup_format":1,"format":2,"vault_id":"v",
           "backup_id":"b","items":[],"manifest":$E,"note":""})"),
       false},
  });
  // The legacy array form has three positions: format, vault_id, items.
  expect_reads<LegacyBackup>({
      {"legacy file", legacy, true},
      {"array form", R"([2,"v1",[]])", true},
      {"new backup: backup_format is unknown there", kBackup, false},
      {"legacy with a manifest",
       with_envelope(R"({"format":2,"vault_id":"v","items":[],"manifest":$E})"), false},
      {"items missing", R"({"format":2,"vault_id":"v"})", false},
  });
}

TEST(LocalBackup, RoundTripGivesIdenticalBytes) {
  EXPECT_EQ(rewritten<Backup>(kBackup), kBackup);
  auto indented = record::read<Backup>(kBackup);
  ASSERT_TRUE(indented.has_value());
  // The indented layout must differ from the compact text, yet reading it back and writing it
  // compactly gives kBackup again.
  const std::string pretty = written(*indented, record::Layout::indented);
  EXPECT_NE(pretty, kBackup);
  EXPECT_EQ(rewritten<Backup>(pretty), kBackup);
}

// The body is the compact text of the backup with the manifest key left out, so it depends only on
// the values and not on the input's layout or key order.
TEST(LocalBackup, BodyIsTheRecordWithoutItsManifest) {
  auto backup = record::read<Backup>(kBackup);
  ASSERT_TRUE(backup.has_value());
  const std::string body(core::backup_body(*backup).view());
  EXPECT_EQ(body,
            with_envelope(R"({"backup_format":1,"format":2,"vault_id":"v1",)"
                          R"("backup_id":"b1","items":[{"id":"i1","revision":3,"envelope":$E}]})"));

  // Hand-edited layout and key order give the same body; a changed value not.
  auto reordered = record::read<Backup>(with_envelope(
      "{\n  \"manifest\": $E,\n  \"items\": [[\"i1\", 3, $E]],\n  \"backup_id\": \"b1\",\n"
      "  \"vault_id\": \"v1\", \"format\": 2, \"backup_format\": 1\n}"));
  ASSERT_TRUE(reordered.has_value());
  // A hand-formatted file with the manifest first and the item in array form must give the same
  // body bytes.
  EXPECT_EQ(std::string(core::backup_body(*reordered).view()), body);
  // Raising one item's revision from 3 to 4 must change the body, so every value inside the items
  // contributes to it.
  backup->items.front().revision = 4;
  EXPECT_NE(std::string(core::backup_body(*backup).view()), body);
}

// The setup file uses the exact non-ASCII key names shown, read into address and init_code; here
// the unknown third key with an object value is skipped, unlike Record, which rejects unknown
// keys.
TEST(LocalSetupFile, ReadRules) {
  auto setup = record::read<SetupFile>(
      R"({"地址":"https://vault.example","初始化代码":"abc","备注":{"x":[1]}})");
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->address, "https://vault.example");
  EXPECT_EQ(setup->init_code, "abc");
  expect_reads<SetupFile>({
      {"array form", R"(["https://a","c"])", true},
      {"escaped key", R"({"\u5730\u5740":"https://a","初始化代码":"c"})", true},
      {"key with a space", R"({"地址 ":"https://a","初始化代码":"c"})", false},
      {"key in English", R"({"address":"https://a","初始化代码":"c"})", false},
      {"code missing", R"({"地址":"https://a"})", false},
      {"address twice", R"({"地址":"a","地址":"a","初始化代码":"c"})", false},
      {"code a number", R"({"地址":"https://a","初始化代码":5})", false},
  });
}

}  // namespace
