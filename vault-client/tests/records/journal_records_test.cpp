// The persisted sync state and the account journal.
#include <gtest/gtest.h>

#include "records_test_support.hpp"
#include "vault_client/journal_records.hpp"

namespace {

using namespace records_test;
using account_session::AccountJournal;
using vault_sync::ChangeKind;
using vault_sync::ItemState;
using vault_sync::PendingChange;
using vault_sync::SyncState;

// The compact text of a default SyncState, with cursor zero, empty base and pending maps and no
// conflicts; several tests expect exactly these bytes back after a read and a write.
constexpr std::string_view kEmptyState = R"({"cursor":0,"base":{},"pending":{},"conflicts":[]})";

// Wraps a state text in an AccountJournal whose other three fields are fixed, so two journal
// expectations differ only in the nested state, which is written last, after email, vault_id and
// origin.
std::string journal(std::string_view state) {
  return R"({"email":"a@example.com","vault_id":"v","origin":"https://vault.example","state":)" +
         std::string(state) + "}";
}

// Three paths must give identical bytes: reading and rewriting the text, writing a
// default-constructed SyncState, and the same round trip through the journal wrapper.
TEST(SyncStateRecord, EmptyStateWritesBackTheSameBytes) {
  EXPECT_EQ(rewritten<SyncState>(kEmptyState), kEmptyState);
  EXPECT_EQ(written(SyncState{}), kEmptyState);
  EXPECT_EQ(rewritten<AccountJournal>(journal(kEmptyState)), journal(kEmptyState));
}

TEST(SyncStateRecord, PopulatedStateRoundTripsByteForByte) {
  SyncState state;
  // A negative cursor is accepted and written back as a plain signed number.
  state.cursor = -1;
  state.base["x9"] = ItemState{3, core::Envelope{2, "n", "c"}};
  // The smallest and largest 32-bit values, so both ends of the revision range must survive
  // writing and reading; one past either end fails in ReadRules below.
  state.base["b"] = ItemState{-2147483648, std::nullopt};
  state.base["x10"] = ItemState{2147483647, std::nullopt};
  // Keys go in out of order on purpose: the expected text has "B" before "b" and "x10" before
  // "x9", because map keys are written in byte order, not by case or by numeric value.
  state.base["B"] = ItemState{1, std::nullopt};
  // A pending removal is written as the bare text "Delete", while an upsert becomes an object
  // keyed "Upsert" that holds the envelope.
  state.pending["b"] = PendingChange{0, ChangeKind::remove()};
  state.pending["a"] = PendingChange{4, ChangeKind::upsert(core::Envelope{2, "n2", "c2"})};
  // Conflicts form a list and keep insertion order, so "z" is written before "a", unlike the map
  // keys of base and pending.
  state.conflicts.push_back(
      {"z", PendingChange{1, ChangeKind::remove()}, ItemState{2, std::nullopt}});
  state.conflicts.push_back({"a",
                             PendingChange{2, ChangeKind::upsert(core::Envelope{2, "n3", "c3"})},
                             ItemState{5, core::Envelope{2, "n4", "c4"}}});

  const std::string expected =
      R"({"cursor":-1,"base":{"B":{"revision":1,"envelope":null},)"
      R"("b":{"revision":-2147483648,"envelope":null},)"
      R"("x10":{"revision":2147483647,"envelope":null},)"
      R"("x9":{"revision":3,"envelope":{"format":2,"nonce":"n","ciphertext":"c"}}},)"
      R"("pending":{"a":{"base_revision":4,"kind":{"Upsert":{"format":2,"nonce":"n2","ciphertext":"c2"}}},)"
      R"("b":{"base_revision":0,"kind":"Delete"}},)"
      R"("conflicts":[{"id":"z","local":{"base_revision":1,"kind":"Delete"},"server":{"revision":2,"envelope":null}},)"
      R"({"id":"a","local":{"base_revision":2,"kind":{"Upsert":{"format":2,"nonce":"n3","ciphertext":"c3"}}},)"
      R"("server":{"revision":5,"envelope":{"format":2,"nonce":"n4","ciphertext":"c4"}}}]})";
  // Writing the built state and rewriting its expected text must both give the same bytes, so the
  // writer's output is stable under a second round trip.
  EXPECT_EQ(written(state), expected);
  EXPECT_EQ(rewritten<SyncState>(expected), expected);

  // The same populated state nested in a journal must appear unchanged inside the journal text.
  AccountJournal j{"a@example.com", "v", "https://vault.example", std::move(state)};
  EXPECT_EQ(written(j), journal(expected));
  EXPECT_EQ(rewritten<AccountJournal>(written(j)), journal(expected));
}

// The input uses the array form [revision, envelope] for each item and lists keys at random; the
// output is in object form, with keys sorted by bytes: "é" starts with a UTF-8 byte above every
// ASCII byte, so it comes after "z".
TEST(SyncStateRecord, MapKeysInByteOrderWhateverTheInputOrder) {
  EXPECT_EQ(
      rewritten<SyncState>(
          R"({"cursor":1,"base":{"x9":[1,null],"b":[1,null],"x10":[1,null],"B":[1,null],"é":[1,null],"z":[1,null]},"pending":{},"conflicts":[]})"),
      R"({"cursor":1,"base":{"B":{"revision":1,"envelope":null},"b":{"revision":1,"envelope":null},)"
      R"("x10":{"revision":1,"envelope":null},"x9":{"revision":1,"envelope":null},)"
      R"("z":{"revision":1,"envelope":null},"é":{"revision":1,"envelope":null}},"pending":{},"conflicts":[]})");
}

// A key repeated inside a map keeps its last value and leaves one entry, whereas a repeated field
// of a record, such as "cursor twice" in ReadRules, makes the whole read fail.
TEST(SyncStateRecord, RepeatedMapKeyKeepsTheLaterValue) {
  auto state = record::read<SyncState>(
      R"({"cursor":0,"base":{"a":{"revision":1},"a":{"revision":2}},"pending":{},"conflicts":[]})");
  ASSERT_TRUE(state.has_value());
  ASSERT_EQ(state->base.size(), 1u);
  EXPECT_EQ(state->base.at("a").revision, 2);
}

// Unknown keys at the journal, state, item, conflict and local-change levels are skipped on read
// and not written back; a server state given without an envelope comes back with "envelope":null.
TEST(SyncStateRecord, ExtraKeysAreSkippedAndLost) {
  const std::string with_extras = with_envelope(
      R"({"email":"a@example.com","vault_id":"v","origin":"https://vault.example","saved":{"at":[1]},
          "state":{"cursor":3,"base":{"i":{"revision":3,"envelope":$E,"seen":true}},"pending":{},
                   "conflicts":[{"id":"i","local":{"base_revision":3,"kind":"Delete","why":null},
                                 "server":{"revision":4,"x":[]},"note":"n"}],"v":2}})");
  auto j = record::read<AccountJournal>(with_extras);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(
      written(*j),
      journal(with_envelope(R"({"cursor":3,"base":{"i":{"revision":3,"envelope":$E}},"pending":{},)"
                            R"("conflicts":[{"id":"i","local":{"base_revision":3,"kind":"Delete"},)"
                            R"("server":{"revision":4,"envelope":null}}]})")));
}

TEST(SyncStateRecord, ItemStateWithoutEnvelopeWritesNull) {
  // A missing envelope key reads as an empty optional and is then written explicitly as null.
  EXPECT_EQ(rewritten<ItemState>(R"({"revision":3})"), R"({"revision":3,"envelope":null})");
  EXPECT_EQ(rewritten<ItemState>(R"([3,null])"), R"({"revision":3,"envelope":null})");
  // In array form the position is still required even when its value may be null, so [3] fails
  // while [3,null] reads.
  EXPECT_EQ(rewritten<ItemState>("[3]"), "<fails>");  // the optional still needs its element
}

// Both spellings of Delete are read, but only the bare text is written; Upsert always needs
// exactly one key holding a full envelope, and the names are matched case-sensitively.
TEST(SyncStateRecord, ChangeKindForms) {
  const auto pending = [](std::string_view kind) {
    return R"({"base_revision":1,"kind":)" + std::string(kind) + "}";
  };
  // The object form {"Delete":null} is accepted on read and normalised to the text "Delete" on
  // write.
  EXPECT_EQ(rewritten<PendingChange>(pending(R"({"Delete":null})")),
            R"({"base_revision":1,"kind":"Delete"})");
  EXPECT_EQ(rewritten<PendingChange>(pending(with_envelope(R"({"Upsert":$E})"))),
            pending(with_envelope(R"({"Upsert":$E})")));
  expect_reads<PendingChange>({
      {"Delete as text", pending(R"("Delete")"), true},
      {"upsert envelope in array form", pending(R"({"Upsert":[2,"n","c"]})"), true},
      {"Upsert as text", pending(R"("Upsert")"), false},
      {"Upsert null", pending(R"({"Upsert":null})"), false},
      {"Upsert with a second key", pending(with_envelope(R"({"Upsert":$E,"x":1})")), false},
      {"Delete with a value", pending(R"({"Delete":true})"), false},
      {"Delete with a second key", pending(R"({"Delete":null,"x":1})"), false},
      {"other case", pending(R"("delete")"), false},
      {"other name as key", pending(R"({"Remove":null})"), false},
      {"empty object", pending("{}"), false},
      {"null", pending("null"), false},
      {"number", pending("1"), false},
      {"list", pending(R"(["Delete"])"), false},
      {"upsert envelope with an unknown key",
       pending(R"({"Upsert":{"format":2,"nonce":"n","ciphertext":"c","x":1}})"), false},
      {"kind missing", R"({"base_revision":1})", false},
      {"array form", R"([1,"Delete"])", true},
  });
}

TEST(SyncStateRecord, ReadRules) {
  // Builds a state text with a chosen cursor and base map, leaving pending and conflicts empty, so
  // each row changes one thing.
  const auto state = [](std::string_view cursor, std::string_view base = "{}") {
    return R"({"cursor":)" + std::string(cursor) + R"(,"base":)" + std::string(base) +
           R"(,"pending":{},"conflicts":[]})";
  };
  // The cursor holds the full signed 64-bit range; both limits round-trip, while one above the
  // maximum fails in the table below.
  EXPECT_EQ(rewritten<SyncState>(state("9223372036854775807")), state("9223372036854775807"));
  EXPECT_EQ(rewritten<SyncState>(state("-9223372036854775808")), state("-9223372036854775808"));
  // Integers are strict: 1.0 is rejected even though it is integral, a revision must fit 32 bits,
  // and base must be an object in both object and array forms; a field given twice fails the whole
  // read.
  expect_reads<SyncState>({
      {"array form", R"([0,{},{},[]])", true},
      {"cursor beyond 64 bits", state("9223372036854775808"), false},
      {"cursor fraction", state("1.0"), false},
      {"largest revision", state("0", R"({"a":{"revision":2147483647}})"), true},
      {"revision beyond 32 bits", state("0", R"({"a":{"revision":2147483648}})"), false},
      {"revision fraction", state("0", R"({"a":{"revision":1.0}})"), false},
      {"base as an array", state("0", "[]"), false},
      {"base null", state("0", "null"), false},
      {"base as an array in array form", R"([0,[],{},[]])", false},
      {"conflicts missing", R"({"cursor":0,"base":{},"pending":{}})", false},
      {"cursor twice", R"({"cursor":0,"cursor":0,"base":{},"pending":{},"conflicts":[]})", false},
      {"base envelope with an unknown key",
       state("0",
             R"({"a":{"revision":1,"envelope":{"format":2,"nonce":"n","ciphertext":"c","x":1}}})"),
       false},
      {"conflict without server", R"({"cursor":0,"base":{},"pending":{},"conflicts":[
           {"id":"a","local":{"base_revision":0,"kind":"Delete"}}]})",
       false},
  });
  // The journal's array form is positional: email, vault_id, origin, state; text after the closing
  // brace fails the read.
  expect_reads<AccountJournal>({
      {"array form", R"(["e","v","o",[0,{},{},[]]])", true},
      {"without state", R"({"email":"e","vault_id":"v","origin":"o"})", false},
      {"email twice",
       R"({"email":"e","email":"e","vault_id":"v","origin":"o","state":[0,{},{},[]]})", false},
      {"anything after", journal(kEmptyState) + " x", false},
  });
}

}  // namespace
