// Reply bodies of the cloud device service.
#include <gtest/gtest.h>

#include "records_test_support.hpp"
#include "vault_client/cloud_records.hpp"

namespace {

using namespace records_test;

// Health skips unknown keys and their nested values, and a repeated unknown key is skipped each
// time, while a repeated known key fails. format must be a non-negative number, not text.
TEST(CloudHealth, ReadRules) {
  auto h = record::read<cloud::Health>(
      R"({"status":"ok","version":"0.2.2","format":3,"uptime":{"s":[1]}})");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->format, 3u);  // reads; the client refuses it afterwards
  expect_reads<cloud::Health>({
      {"array form", R"(["ok","0.2.2",2])", true},
      {"unknown key twice is skipped twice",
       R"({"status":"ok","version":"v","format":2,"x":1,"x":2})", true},
      {"format as text", R"({"status":"ok","version":"0.2.2","format":"2"})", false},
      {"format negative", R"({"status":"ok","version":"0.2.2","format":-2})", false},
      {"status twice", R"({"status":"ok","status":"ok","version":"v","format":2})", false},
      {"version missing", R"({"status":"ok","format":2})", false},
  });
}

TEST(CloudConfig, VaultIdIsOptional) {
  // vault_id may be absent or null, and unknown keys such as "extra" are tolerated. In the array
  // form its position must still be present, so [true,2] fails.
  for (std::string_view json :
       {R"({"initialized":false,"format":2})",
        R"({"initialized":false,"vault_id":null,"format":2,"extra":true})", R"([false,null,2])"}) {
    SCOPED_TRACE(json);
    auto c = record::read<cloud::Config>(json);
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->vault_id.has_value());
  }
  // Keys are matched by name, so this order reads like any other.
  auto c = record::read<cloud::Config>(R"({"format":2,"vault_id":"v","initialized":true})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->vault_id, "v");
  expect_reads<cloud::Config>({
      {"initialized missing", R"({"vault_id":"v","format":2})", false},
      {"initialized as number", R"({"initialized":1,"format":2})", false},
      {"array without the vault id position", R"([true,2])", false},
      {"vault id a number", R"({"initialized":true,"vault_id":5,"format":2})", false},
  });
}

// These records are strict: any key beyond their own fails the read, including inside each item of
// the list.
TEST(CloudReplies, StrictRecordsRefuseAddedKeys) {
  expect_reads<cloud::Challenge>({
      {"object", R"({"id":"c","message":"m"})", true},
      {"array", R"(["c","m"])", true},
      {"added key", R"({"id":"c","message":"m","x":1})", false},
      {"message null", R"({"id":"c","message":null})", false},
  });
  expect_reads<cloud::Login>({
      {"object", R"({"token":"t"})", true},
      {"array", R"(["t"])", true},
      {"added key", R"({"token":"t","expires":1})", false},
      {"empty array", "[]", false},
  });
  expect_reads<cloud::Items>({
      {"empty", R"({"items":[]})", true},
      {"one item", with_envelope(R"({"items":[{"id":"i","revision":1,"envelope":$E}]})"), true},
      {"added key", R"({"items":[],"count":0})", false},
      {"item with added key",
       with_envelope(R"({"items":[{"id":"i","revision":1,"envelope":$E,"x":0}]})"), false},
  });
  // device_id is read as given and not compared with anything, so any id is accepted.
  expect_reads<cloud::DeviceAdditionAck>({
      {"ok with another id", R"({"ok":true,"device_id":"other"})", true},
      {"array", R"([false,"d"])", true},
      {"id missing", R"({"ok":true})", false},
      {"added key", R"({"ok":true,"device_id":"d","x":1})", false},
  });
  expect_reads<cloud::EnrollmentAck>({
      {"false", R"({"ok":false})", true},
      {"array", R"([true])", true},
      {"added key", R"({"ok":true,"x":1})", false},
      {"ok as text", R"({"ok":"true"})", false},
  });
}

TEST(CloudDevices, OneBadEntryFailsTheWholeList) {
  // Builds a device list whose first entry is a valid object, followed by the given raw entry.
  const auto device = [](std::string_view tail) {
    return std::string(
               R"({"devices":[{"id":"d","name":"Mac","public_key":"k","wrap_revision":1,"revoked":false},)") +
           std::string(tail) + "]}";
  };
  // Object and array entries may be mixed. wrap_revision is an unsigned 32-bit value: 4294967295
  // (2^32 - 1) reads, while 4294967296 and -1 fail, and any one bad entry fails the whole body.
  auto d = record::read<cloud::Devices>(device(R"(["e","Pad","k",4294967295,true])"));
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->devices.size(), 2u);
  EXPECT_EQ(d->devices[1].wrap_revision, 4294967295u);
  EXPECT_TRUE(d->devices[1].revoked);
  expect_reads<cloud::Devices>({
      {"empty list", R"({"devices":[]})", true},
      {"entry without revoked",
       device(R"({"id":"e","name":"n","public_key":"k","wrap_revision":1})"), false},
      {"negative wrap revision", device(R"(["e","n","k",-1,false])"), false},
      {"wrap revision beyond 32 bits", device(R"(["e","n","k",4294967296,false])"), false},
      {"entry with added key",
       device(R"({"id":"e","name":"n","public_key":"k","wrap_revision":1,"revoked":false,"x":1})"),
       false},
      {"list null", R"({"devices":null})", false},
  });
}

}  // namespace
