// The password generator behind the unlock check, copying a field under a
// 30-second lease, and handing an allowed address to the system's opener.
#include "desktop/loops.hpp"
#include "local_commands_fixture.hpp"
#include "vault_client/password_generator.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnlockFirst = "请先解锁保险库。";
constexpr std::string_view kBadLength = "密码长度应为 16 至 128。";
constexpr std::string_view kNotCopyable = "不能复制这个字段。";
constexpr std::string_view kUrlRefused = "回调地址不合法，没有打开。";

// Helpers build request JSON by hand. `leased` and `tick` work directly on the shared native
// state.
class GeneratorCopyLink : public desktop_test::LocalCommands {
 protected:
  desktop::Answer generate(std::size_t length, bool symbols = true) {
    return call("generate_password", R"({"length":)" + std::to_string(length) + R"(,"symbols":)" +
                                         (symbols ? "true" : "false") + "}");
  }
  desktop::Answer copy(const std::string& id, std::string_view field) {
    return call("copy_field", R"({"id":")" + id + R"(","field":")" + std::string(field) + "\"}");
  }
  // The lease is read under the native lock, the same lock the ticker takes.
  bool leased() { return (**context.native->lock()).clipboard_lease.has_value(); }
  // One idle-lock pass, which also clears an expired clipboard lease.
  void tick() { desktop::idle_lock_turn(*context.native); }
};

// Without a vault every length gets `kUnlockFirst`, so the lock check comes before the range
// check. The accepted range is 16 to 128 inclusive.
TEST_F(GeneratorCopyLink, GeneratePasswordNeedsAnUnlockedVault) {
  for (std::size_t length : {15, 20, 129}) EXPECT_ERROR(generate(length), kUnlockFirst);
  create_vault();
  EXPECT_ERROR(generate(15), kBadLength);
  EXPECT_ERROR(generate(129), kBadLength);
  for (std::size_t length : {16, 128}) {
    auto password = generate(length, false);
    ASSERT_TRUE(password.has_value()) << password.error();
    // The answer is a JSON string, so it is parsed before its length and characters are checked.
    const std::string text = nlohmann::json::parse(password->view());
    EXPECT_EQ(text.size(), length);
    EXPECT_EQ(text.find_first_of(client::password_alphabet::symbols), std::string::npos);
  }
  // After 300 s idle the vault locks, generation is refused again, and exactly one `vault-locked`
  // is emitted.
  clock.advance(300s);
  EXPECT_ERROR(generate(20), kUnlockFirst);
  EXPECT_EQ(shell->count("vault-locked"), 1);
}

TEST_F(GeneratorCopyLink, CopyFieldTakesOnlyTheUsernameOrTheSecret) {
  create_vault();
  const std::string id = save(R"({"title":"Mail","url":"https://m","secret":"s3cret"})");
  // Field names match exactly, so `Secret` fails alongside the other fields.
  for (std::string_view field : {"password", "Secret", "url", "title"}) {
    EXPECT_ERROR(copy(id, field), kNotCopyable);
  }
  // For a missing item, `url` gives the missing-item error, not `kNotCopyable`, because the item
  // is looked up before the field is checked.
  EXPECT_ERROR(copy("no-such-item", "url"), "条目不存在。");  // the item is read first
  EXPECT_FALSE(shell->clipboard.has_value());
  EXPECT_FALSE(leased());

  // An empty username is copied and leased like any text.
  EXPECT_TRUE(copy(id, "username").has_value());
  EXPECT_EQ(shell->clipboard, "");
  EXPECT_TRUE(leased());

  // An unavailable clipboard and a refused write map to different messages.
  shell->write_result = desktop::ClipboardWrite::unavailable;
  EXPECT_ERROR(copy(id, "secret"), "无法访问剪贴板。");
  shell->write_result = desktop::ClipboardWrite::refused;
  {
    auto guard = context.native->lock();
    (**guard).clipboard_lease.reset();
  }
  EXPECT_ERROR(copy(id, "secret"), "复制失败。");
  EXPECT_FALSE(leased()) << "a refused write takes no lease";
}

// Each copy restarts the 30 s lease. With copies at 0 s and 20 s, a tick at 49 s keeps the text
// and the tick at 50 s clears it.
TEST_F(GeneratorCopyLink, TheLatestCopyDecidesWhenTheClipboardIsCleared) {
  create_vault();
  const std::string id = save(R"({"title":"Mail","username":"ann","secret":"s3cret"})");
  ASSERT_TRUE(copy(id, "username").has_value());
  clock.advance(20s);
  ASSERT_TRUE(copy(id, "secret").has_value());
  clock.advance(29s);
  tick();
  EXPECT_EQ(shell->clipboard, "s3cret") << "49 s after the first copy, 29 s after the second";
  clock.advance(1s);
  tick();
  EXPECT_FALSE(shell->clipboard.has_value());

  // Another program's text is left alone when the lease runs out.
  ASSERT_TRUE(copy(id, "secret").has_value());
  // Replacing the clipboard text stands in for another program. When the lease ends, that text
  // stays and the lease is still dropped.
  shell->clipboard = "copied elsewhere";
  clock.advance(30s);
  tick();
  EXPECT_EQ(shell->clipboard, "copied elsewhere");
  EXPECT_FALSE(leased());
}

TEST_F(GeneratorCopyLink, OpenExternalHandsOnlyAllowedAddressesToTheOpener) {
  // A `file` address, a `javascript` address and one far over the 2048-character limit are all
  // refused before the opener is called.
  for (std::string address : {std::string("file:///etc/passwd"), std::string("javascript:alert(1)"),
                              "https://example.com/" + std::string(5000, 'a')}) {
    EXPECT_ERROR(call("open_external", nlohmann::json({{"url", address}}).dump()), kUrlRefused);
  }
  EXPECT_TRUE(shell->opened.empty());

  // No vault is needed, and the address goes out unchanged.
  const std::string callback = "https://client.example/cb?code=a%20b&state=x";
  // The percent escapes in the callback reach the opener byte for byte.
  EXPECT_EQ(raw("open_external", nlohmann::json({{"url", callback}}).dump()), "null");
  EXPECT_EQ(shell->opened, std::vector<std::string>{callback});

  // `failed` and `not_asked` from the opener map to two distinct error messages.
  shell->open_result = desktop::OpenUrl::failed;
  EXPECT_ERROR(call("open_external", nlohmann::json({{"url", callback}}).dump()),
               "没有应用能处理这个回调地址。");
  shell->open_result = desktop::OpenUrl::not_asked;
  EXPECT_ERROR(call("open_external", nlohmann::json({{"url", callback}}).dump()),
               "无法打开回调地址。");
}

}  // namespace
