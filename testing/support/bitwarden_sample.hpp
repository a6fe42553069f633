// A small Bitwarden JSON export as the account import meets it: three
// entries to import (two logins and a note), one in the bin and one identity
// to skip.
#pragma once

#include <string_view>

namespace testing_support {

inline constexpr std::string_view bitwarden_three_to_import_two_to_skip = R"({"items":[
  {"type":1,"name":"Mail","login":{"username":"ada","password":"p1","uris":[{"uri":"https://mail.example"}]}},
  {"type":1,"name":"Old","deletedDate":"2024-01-01T00:00:00Z","login":{"username":"x","password":"y"}},
  {"type":2,"name":"Note","notes":"text"},
  {"type":4,"name":"Me"},
  {"type":1,"name":"Bank","login":{"username":"ada","password":"p2"}}
]})";

}  // namespace testing_support
