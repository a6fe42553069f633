// Links of the program's scheme, the navigation check and the external-URL
// policy.
#include <gtest/gtest.h>

#include "desktop/deep_links.hpp"
#include "doubles.hpp"

namespace {

using desktop_test::RecordingShell;

// Fixture that feeds link text through `handle_deep_link` into one `RecordingShell` and one
// `SharedDeepLinks`, so each test sees what was emitted, raised and kept.
struct Links : ::testing::Test {
  void link(std::string_view text) {
    // The last argument runs in place of any shell effect for unlock links; counting its calls
    // lets the unlock test prove those links took that path.
    desktop::handle_deep_link(shell, links, text, [this] { ++unlocks; });
  }
  // Taking empties what is kept, so a second call with nothing new linked yields `std::nullopt`.
  std::optional<std::string> take() { return desktop::deeplink_take(links).value(); }

  RecordingShell shell;
  desktop::SharedDeepLinks links;
  int unlocks = 0;
};

// Before the page has taken anything, links are kept instead of emitted. Once a take has happened,
// later links go straight out as events and nothing is kept.
TEST_F(Links, ColdStartLinkWaitsForThePage) {
  link("quillet://authorize?client_id=a");
  link("quillet://request?id=2");  // the later one wins
  EXPECT_TRUE(shell.events.empty());
  // Each link raises the window, including one that is later replaced.
  EXPECT_EQ(shell.presented, 2);
  EXPECT_EQ(take(), "quillet://request?id=2");
  EXPECT_EQ(take(), std::nullopt);

  link("QUILLET://authorize?x=1");
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].name, "quillet-deeplink");
  // The payload is JSON, so the link arrives as a quoted string literal.
  EXPECT_EQ(shell.events[0].payload, "\"quillet://authorize?x=1\"");
  EXPECT_EQ(take(), std::nullopt) << "a reload finds nothing kept";
}

// Bare, with a query, and with an upper-case scheme: all three run the unlock callback once each,
// with no raise, event or kept link.
TEST_F(Links, UnlockLinkIsNeitherKeptNorRaisesTheWindow) {
  for (std::string_view text :
       {"quillet://unlock", "quillet://unlock?from=browser", "QUILLET://unlock?from=browser"}) {
    link(text);
  }
  EXPECT_EQ(unlocks, 3);
  EXPECT_EQ(shell.presented, 0);
  EXPECT_TRUE(shell.events.empty());
  EXPECT_EQ(take(), std::nullopt);
}

TEST_F(Links, ForeignOrBrokenLinksAreIgnored) {
  EXPECT_EQ(take(), std::nullopt);  // the page is ready: a link would be emitted
  // Covers other schemes, non-URLs, the empty string, the page's own `quillet-app` origin, and
  // `quillet` links whose query holds invalid or truncated UTF-8.
  for (std::string_view text :
       {"mailto:someone@example.com", "https://example.com/", "not a url", "",
        "quillet-app://localhost/index.html", "quillet://authorize?state=\xff",
        "quillet://authorize?state=caf\xc3"}) {
    link(text);
  }
  EXPECT_EQ(unlocks, 0);
  EXPECT_EQ(shell.presented, 0);
  EXPECT_TRUE(shell.events.empty());
}

// A single event with the JSON `null` payload, and one raise of the window.
TEST(UnlockUsePassword, EmitsAndRaises) {
  RecordingShell shell;
  desktop::emit_unlock_use_password(shell);
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].name, "unlock-use-password");
  EXPECT_EQ(shell.events[0].payload, "null");
  EXPECT_EQ(shell.presented, 1);
}

// Only the bare host, its root and `/index.html` pass. Any query or fragment fails, even an empty
// `?` or `#`, and so do a port, user info, another path, another host and another scheme.
TEST(AppOrigin, OnlyThePagesOwnStartAddress) {
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"quillet-app://localhost", true},
      {"quillet-app://localhost/", true},
      {"quillet-app://localhost/index.html", true},
      {"quillet-app://localhost/index.html?x=1", false},
      {"quillet-app://localhost/index.html?", false},
      {"quillet-app://localhost/index.html#top", false},
      {"quillet-app://localhost/#", false},
      {"quillet-app://localhost:8080/index.html", false},
      {"quillet-app://user@localhost/index.html", false},
      {"quillet-app://localhost/app.js", false},
      {"quillet-app://example.com/index.html", false},
      {"http://quillet-app.localhost/index.html", false},
      {"https://example.com/", false},
      {"about:blank", false},
  };
  // The streamed URL names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(desktop::is_app_origin(c.url), c.allowed) << c.url;
}

TEST(ExternalUrl, Policy) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://example.com/path?q=1", true},
      {"https://", false},
      {"http://localhost/cb", true},
      {"http://localhost:8080/cb", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:3000/x", true},
      {"http://example.com/", false},
      {"http://127.0.0.2/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,hi", false},
      {"x-apple.systempreferences://com.apple.preference", false},
      {"myapp://callback?code=1", true},
      {"my-app.v2+x://cb", true},
      {"MyApp://callback", false},
      {"myapp:callback", false},
      {"quillet://authorize", false},
      {"quillet-app://localhost/index.html", false},
      {"https://example.com/ ", false},
      {"https://exa mple.com/", false},
      {"https://example.com/\n", false},
      {"https://example.com/\xc2\xa0", false},
      {"https://example.com/\xe3\x80\x80", false},
      {"https://example.com/\xff", false},
      {"https://example.com/\xc3", false},
      {"https://example.com/caf\xc3\xa9", true},
      {"ssh://host", false},
      {"a://x", false},
      // Local-resource schemes that GIO would open on Linux.
      {"smb://server/share", false},
      {"sftp://host/file", false},
      {"dav://host/", false},
      {"davs://host/", false},
      {"admin:///etc/shadow", false},
      {"trash:///", false},
      {"mtp://device/", false},
      {"recent:///", false},
      {"computer:///", false},
      {"network:///", false},
      {"burn:///", false},
      {"archive://x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop::is_allowed_external_url(c.url), c.allowed) << c.url;

  // The prefix is 20 characters, so padding it with 2028 `a` gives 2048 characters in all, which
  // passes. One more character, 2049, fails.
  std::string prefix = "https://example.com/";
  EXPECT_TRUE(desktop::is_allowed_external_url(prefix + std::string(2048 - prefix.size(), 'a')));
  EXPECT_FALSE(desktop::is_allowed_external_url(prefix + std::string(2049 - prefix.size(), 'a')));
  // Every scheme the installed GVfs opens is refused, besides http and https;
  // the list is the system's, shown here with schemes it may hold.
  const std::vector<std::string> vfs = {"http", "https", "ghelp", "help", "ftpis", "wsdd"};
  // The two-argument form takes the VFS scheme list explicitly. Every listed scheme except http
  // and https is refused, while a custom scheme absent from the list still passes.
  for (std::string_view url : {"ghelp:///x", "help:///x", "ftpis://host/", "wsdd://host/"})
    EXPECT_FALSE(desktop::is_allowed_external_url(url, vfs)) << url;
  EXPECT_TRUE(desktop::is_allowed_external_url("https://example.com/", vfs));
  EXPECT_TRUE(desktop::is_allowed_external_url("myapp://callback", vfs));
  // The one-argument form must refuse each scheme that `vfs_uri_schemes()` reports on this
  // machine, other than http and https.
  for (const std::string& scheme : desktop::vfs_uri_schemes()) {
    if (scheme != "http" && scheme != "https") {
      EXPECT_FALSE(desktop::is_allowed_external_url(scheme + "://host/")) << scheme;
    }
  }
  EXPECT_TRUE(desktop::is_apple_scheme("x-apple.systempreferences"));
  EXPECT_FALSE(desktop::is_apple_scheme("myapp"));
}

}  // namespace
