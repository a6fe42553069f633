// The device list rules, on lists made by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "vault_client/cloud_client.hpp"
#include "vault_core/base64url.hpp"
#include "vault_core/device_package.hpp"
#include "vault_core/uuid.hpp"

namespace {

// Checks cloud::check_device_list against a hand-made two-entry list: the current device, which
// matches the local package, and a revoked phone. Each Rules case copies the list, applies one
// change and expects either acceptance or the device_list_invalid message. key_text builds
// base64url key text of a chosen byte length. A second test grows the list to its 256-entry limit.
std::string key_text(std::size_t bytes, unsigned char fill) {
  std::vector<unsigned char> raw(bytes, fill);
  return core::base64url_encode(raw);
}

// One table row: change edits a copy of the fixture list in place, and accepted says whether
// check_device_list must then return a value.
struct ListCase {
  std::string name;
  std::function<void(std::vector<cloud::RegisteredDevice>&)> change;
  bool accepted;
};

class DeviceListTest : public ::testing::Test {
 protected:
  // Entry 0 mirrors current exactly (same id, key and revision 3, not revoked), and the
  // current-device cases each break one of those matches. Entry 1 is revoked at revision 1, so the
  // passing case shows that other devices may be revoked and behind.
  DeviceListTest() {
    current.device_id = "6f1d2c3b-4a59-4e8f-9d7c-0b1a2e3f4d5c";
    current.wrap_revision = 3;
    current.public_key = key_text(32, 0x11);
    list = {
        {current.device_id, "笔记本", current.public_key, 3, false},
        {"7a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d", "phone", key_text(32, 0x22), 1, true},
    };
  }
  core::DevicePackage current;
  std::vector<cloud::RegisteredDevice> list;
};

TEST_F(DeviceListTest, Rules) {
  const std::string fifty = std::string(48, 'x') + "é密";  // 50 characters, 53 bytes
  const std::vector<ListCase> cases = {
      {"as listed", [](auto&) {}, true},
      {"empty", [](auto& l) { l.clear(); }, false},
      {"upper-case id", [](auto& l) { l[1].id = "7A2B3C4D-5E6F-4A1B-8C2D-3E4F5A6B7C8D"; }, false},
      {"unhyphenated id", [](auto& l) { l[1].id = "7a2b3c4d5e6f4a1b8c2d3e4f5a6b7c8d"; }, false},
      {"id in braces", [](auto& l) { l[1].id = "{7a2b3c4d-5e6f-4a1b-8c2d-3e4f5a6b7c8d}"; }, false},
      {"repeated id", [](auto& l) { l.push_back(l[1]); }, false},
      {"50 characters", [&](auto& l) { l[1].name = fifty; }, true},
      {"51 characters", [&](auto& l) { l[1].name = fifty + "x"; }, false},
      {"spaces only", [](auto& l) { l[1].name = "   "; }, false},
      {"ideographic spaces only", [](auto& l) { l[1].name = "\u3000\u3000"; }, false},
      {"empty name", [](auto& l) { l[1].name = ""; }, false},
      {"padded name", [](auto& l) { l[1].name = " phone "; }, true},
      {"tab", [](auto& l) { l[1].name = "ph\tone"; }, false},
      {"U+0085", [](auto& l) { l[1].name = "ph\u0085one"; }, false},
      {"DEL", [](auto& l) { l[1].name = "ph\x7Fone"; }, false},
      {"wrap revision 0", [](auto& l) { l[1].wrap_revision = 0; }, false},
      {"key with padding", [](auto& l) { l[1].public_key += "="; }, false},
      {"key of 31 bytes", [](auto& l) { l[1].public_key = key_text(31, 0x22); }, false},
      {"key of 33 bytes", [](auto& l) { l[1].public_key = key_text(33, 0x22); }, false},
      {"key in the URL-safe alphabet", [](auto& l) { l[1].public_key = key_text(32, 0xFB); }, true},
      {"key in the standard alphabet",
       [](auto& l) {
         // Encoding 0xFB bytes gives base64url text that holds both '-' and '_', since each 3-byte
         // group splits into the values 62, 63, 47 and 59. Swapping those for '+' and '/' gives
         // the same key in the standard alphabet, which must be refused.
         std::string k = key_text(32, 0xFB);
         std::replace(k.begin(), k.end(), '-', '+');
         std::replace(k.begin(), k.end(), '_', '/');
         l[1].public_key = k;
       },
       false},
      {"current revoked", [](auto& l) { l[0].revoked = true; }, false},
      {"current with another key", [](auto& l) { l[0].public_key = key_text(32, 0x33); }, false},
      {"current at another revision", [](auto& l) { l[0].wrap_revision = 2; }, false},
      {"current missing", [](auto& l) { l.erase(l.begin()); }, false},
  };
  for (const ListCase& test : cases) {
    // Each row starts from a fresh copy, so changes never pile up across rows.
    auto changed = list;
    test.change(changed);
    auto result = cloud::check_device_list(current, changed);
    EXPECT_EQ(result.has_value(), test.accepted) << test.name;
    // Every refusal must carry the one device_list_invalid message, whichever rule it breaks.
    if (!result) {
      EXPECT_EQ(result.error(), cloud::messages::device_list_invalid) << test.name;
    }
  }
}

TEST_F(DeviceListTest, HoldsAtMost256Entries) {
  // Fresh ids fill the list to exactly 256 entries, counting the fixture's two; 256 must pass and
  // a 257th must fail.
  while (list.size() < 256) {
    list.push_back({core::new_identifier(), "device", key_text(32, 0x44), 1, false});
  }
  EXPECT_TRUE(cloud::check_device_list(current, list));
  list.push_back({core::new_identifier(), "device", key_text(32, 0x44), 1, false});
  EXPECT_FALSE(cloud::check_device_list(current, list));
}

}  // namespace
