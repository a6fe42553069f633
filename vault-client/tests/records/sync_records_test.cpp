// Pull and push replies of the account service's sync.
#include <gtest/gtest.h>

#include <variant>

#include "records_test_support.hpp"
#include "vault_client/sync_records.hpp"

namespace {

using namespace records_test;
using vault_sync::PullWire;

// The "mode" tag may come first, middle or last among the keys, with unknown keys such as "next"
// skipped; in the array form the tag must come first.
TEST(SyncPull, TagMayStandAnywhere) {
  for (std::string_view json :
       {R"({"head":5,"items":[],"mode":"snapshot"})", R"({"mode":"snapshot","head":5,"items":[]})",
        R"({"head":5,"mode":"snapshot","items":[],"next":{"x":[1]}})", R"(["snapshot",5,[]])"}) {
    SCOPED_TRACE(json);
    auto pull = record::read<PullWire>(json);
    ASSERT_TRUE(pull.has_value());
    // The tag picks the alternative held in the variant, so "snapshot" must yield a Snapshot, not
    // a Changes.
    const auto* snapshot = std::get_if<PullWire::Snapshot>(&pull->value);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->head, 5);
    EXPECT_TRUE(snapshot->items.empty());
  }
}

// A snapshot may mix object-form and array-form items, and a snapshot revision may be negative, as
// -3 shows.
TEST(SyncPull, ReadsBothVariantsWithTheirEntries) {
  auto snapshot = record::read<PullWire>(
      with_envelope(R"({"mode":"snapshot","head":9,"items":[{"id":"a","revision":2,"envelope":$E},
                       ["b",-3,$E]]})"));
  ASSERT_TRUE(snapshot.has_value());
  const auto& items = std::get<PullWire::Snapshot>(snapshot->value).items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].id, "b");
  EXPECT_EQ(items[1].revision, -3);

  // The array form of a change has five positions: seq, id, revision, deleted, envelope; an
  // envelope given as null and one left out both read as no envelope.
  auto changes = record::read<PullWire>(with_envelope(
      R"(["changes",7,[{"seq":6,"id":"a","revision":2,"deleted":false,"envelope":$E},
                       {"seq":7,"id":"b","revision":3,"deleted":true,"envelope":null},
                       {"seq":8,"id":"c","revision":1,"deleted":false},
                       [9,"d",4,true,null]]])"));
  ASSERT_TRUE(changes.has_value());
  const auto& list = std::get<PullWire::Changes>(changes->value);
  EXPECT_EQ(list.head, 7);
  ASSERT_EQ(list.changes.size(), 4u);
  EXPECT_TRUE(list.changes[0].envelope.has_value());
  EXPECT_FALSE(list.changes[1].envelope.has_value());
  EXPECT_FALSE(list.changes[2].envelope.has_value());
  EXPECT_EQ(list.changes[3].seq, 9);
}

// Pull replies skip unknown keys at the reply, change and snapshot-item levels, but nested
// envelopes still reject them; head is a signed 64-bit integer, the tag is case-sensitive and may
// appear once, and deleted must be a boolean.
TEST(SyncPull, ReadRules) {
  // Wraps one change body in a valid changes reply, so each row varies only that change.
  const auto change = [](std::string_view body) {
    return R"({"mode":"changes","head":1,"changes":[)" + std::string(body) + "]}";
  };
  expect_reads<PullWire>({
      {"changes with an unknown key", R"({"mode":"changes","head":1,"changes":[],"next":"x"})",
       true},
      {"array of changes", R"(["changes",7,[]])", true},
      {"largest head", R"({"mode":"changes","head":9223372036854775807,"changes":[]})", true},
      {"negative head", R"({"mode":"changes","head":-1,"changes":[]})", true},
      {"head beyond 64 bits", R"({"mode":"changes","head":9223372036854775808,"changes":[]})",
       false},
      {"tag in other case", R"({"mode":"Snapshot","head":5,"items":[]})", false},
      {"tag not a text", R"({"mode":1,"head":5,"items":[]})", false},
      {"no tag", R"({"head":5,"items":[]})", false},
      {"two tags, same value", R"({"mode":"snapshot","mode":"snapshot","head":5,"items":[]})",
       false},
      {"head twice", R"({"mode":"snapshot","head":5,"head":5,"items":[]})", false},
      {"snapshot with changes", R"({"mode":"snapshot","head":5,"changes":[]})", false},
      {"changes without head", R"({"mode":"changes","changes":[]})", false},
      {"array missing its list", R"(["changes",7])", false},
      {"array with an extra value", R"(["changes",7,[],1])", false},
      {"empty array", "[]", false},
      {"array with the tag last", R"([7,[],"changes"])", false},
      {"number at top", "5", false},
      {"text at top", R"("snapshot")", false},
      {"null at top", "null", false},
      {"deleted null", change(R"({"seq":1,"id":"a","revision":1,"deleted":null})"), false},
      {"deleted zero", change(R"({"seq":1,"id":"a","revision":1,"deleted":0})"), false},
      {"revision beyond 32 bits",
       change(R"({"seq":1,"id":"a","revision":2147483648,"deleted":true})"), false},
      {"revision fraction", change(R"({"seq":1,"id":"a","revision":3.0,"deleted":true})"), false},
      {"change with four positions", change(R"([1,"a",1,true])"), false},
      {"change with an unknown key",
       change(R"({"seq":1,"id":"a","revision":1,"deleted":true,"by":{"x":1}})"), true},
      {"envelope with an unknown key", change(R"({"seq":1,"id":"a","revision":1,"deleted":false,
                  "envelope":{"format":2,"nonce":"n","ciphertext":"c","x":1}})"),
       false},
      {"snapshot item envelope with an unknown key",
       R"({"mode":"snapshot","head":1,"items":[{"id":"a","revision":1,"extra":true,
           "envelope":{"format":2,"nonce":"n","ciphertext":"c","x":1}}]})",
       false},
      {"snapshot item with an unknown key",
       with_envelope(
           R"({"mode":"snapshot","head":1,"items":[{"id":"a","revision":1,"envelope":$E,"x":1}]})"),
       true},
  });
}

// A push result's array form is id, status, revision, seq, server; server can be an object or a
// three-position array of revision, deleted, envelope, and unknown keys such as "note" and "took"
// are skipped.
TEST(SyncPush, ResultsKeepOptionalValues) {
  auto push = record::read<vault_sync::PushWire>(with_envelope(
      R"({"results":[{"id":"a","status":"applied","revision":2,"seq":10},
                     {"id":"b","status":"conflict","server":{"revision":4,"deleted":false,"envelope":$E}},
                     ["c","applied",3,null,null],
                     {"id":"d","status":"conflict","server":[5,true,null],"note":"x"}],"took":3})"));
  ASSERT_TRUE(push.has_value());
  const auto& r = push->results;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].revision, 2);
  EXPECT_EQ(r[0].seq, 10);
  // Fields absent from an applied result stay empty optionals, so a missing server reads as no
  // server.
  EXPECT_FALSE(r[0].server.has_value());
  ASSERT_TRUE(r[1].server.has_value());
  EXPECT_TRUE(r[1].server->envelope.has_value());
  EXPECT_FALSE(r[2].seq.has_value());
  ASSERT_TRUE(r[3].server.has_value());
  EXPECT_TRUE(r[3].server->deleted);
  EXPECT_FALSE(r[3].server->envelope.has_value());
}

// At read time status is any text; whether a status fits its other fields is checked later by
// PushResult::from_wire, while server must include deleted and its array form needs all three
// positions.
TEST(SyncPush, ReadRules) {
  const auto result = [](std::string_view body) {
    return R"({"results":[)" + std::string(body) + "]}";
  };
  expect_reads<vault_sync::PushWire>({
      {"any status text", result(R"({"id":"a","status":"rejected"})"), true},
      {"empty results", R"({"results":[]})", true},
      {"array form", R"([[]])", true},
      {"status missing", result(R"({"id":"a"})"), false},
      {"results missing", "{}", false},
      {"results null", R"({"results":null})", false},
      {"result with two positions", result(R"(["a","applied"])"), false},
      {"seq beyond 64 bits", result(R"({"id":"a","status":"applied","seq":9223372036854775808})"),
       false},
      {"revision beyond 32 bits", result(R"({"id":"a","status":"applied","revision":2147483648})"),
       false},
      {"server without deleted",
       result(R"({"id":"a","status":"conflict","server":{"revision":1}})"), false},
      {"server with two positions", result(R"({"id":"a","status":"conflict","server":[1,true]})"),
       false},
      {"id twice", result(R"({"id":"a","id":"a","status":"applied"})"), false},
  });
}

}  // namespace
