// The AutoFill link client against a scripted desktop side in a process of
// its own: what each operation sends, what it accepts, and that it sends
// nothing to a channel or a peer that is not the user's own.
#include "autofill/link_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "expect_error.hpp"
#include "link_print.hpp"
#include "scripted_link_server.hpp"
#include "skip_missing.hpp"
#include "temp_dir.hpp"
#include "vault_client/link_query.hpp"
#include "vault_client/platform_file.hpp"
#include "waiting.hpp"

namespace autofill {
namespace {

namespace fs = std::filesystem;
using testing_support::echo;
using testing_support::LinkScript;
using testing_support::ScriptedLinkServer;

// The origin that every operation and reply here uses; the cases below show that the client
// refuses rows or credentials of any other origin.
constexpr std::string_view origin = "https://example.com";
// Entry id shared by candidate() and passkey(); the fill test checks that the reply's credentials
// carry this same id.
const std::string id = "0f9d2c1e-6b2a-4c5d-8e7f-1a2b3c4d5e6f";

// Frames a reply object whose request_id is the scripted server's echo marker, so the client sees
// the id it sent; replies framed with a literal other id, as in later cases, are refused or
// ignored.
std::string reply(const std::string& members) {
  return LinkScript::frame("{\"request_id\":\"" + std::string(echo) + "\"," + members + "}");
}

// A login row with revision 7; linkFill must send this id and revision, which
// FillTakesTheCredentialsOfTheChosenEntryOnly checks in the sent bytes.
Candidate candidate() {
  return {.id = id,
          .revision = 7,
          .title = "Example",
          .username = "ann",
          .origin = std::string(origin)};
}

// A passkey row whose credential_id is the one an assertion reply must return; a reply that names
// another credential id is refused.
PasskeyCandidate passkey() {
  return {.id = id,
          .revision = 3,
          .title = "Example",
          .user_name = "ann",
          .user_handle = "dXNlcg",
          .credential_id = "Y3JlZA",
          .rp_id = "example.com"};
}

// Each test gets a fresh temporary home with a channel folder holding the socket path, and the
// tests' servers bind at that path.
class LinkClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = home_.path() / "autofill";
    // Mode 0700 matters: the permission test shows that a folder of mode 0755 makes every send
    // fail before a byte leaves.
    ASSERT_EQ(::mkdir(channel_.c_str(), 0700), 0);
    settings_.socket_path = channel_ / "link.sock";
    // Generous limits keep a slow machine from turning a scripted exchange into a timeout; only
    // the timeout tests cut them to 200 ms.
    settings_.status_limit = testing_support::generous_bound;
    settings_.request_limit = testing_support::generous_bound;
  }

  testing_support::TempDir home_;
  fs::path channel_;
  LinkSettings settings_;
};

// Every operation, once, with its own way of failing as a LinkError.
using Operation = std::function<std::expected<void, LinkError>(const LinkSettings&)>;
// Drops the success value so that operations with different result types fit in one table and
// compare only by their LinkError.
template <class Result>
std::expected<void, LinkError> outcome(const Result& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}
// Built once and kept. Each name is also the operation string that its request must carry, which
// EveryRequestIsOneTheDesktopProgramAccepts checks. Index 0 is the password candidate list, which
// is used alone below.
const std::vector<std::pair<std::string, Operation>>& operations() {
  static const std::vector<std::pair<std::string, Operation>> all = {
      {"candidates",
       [](auto& s) { return outcome(linkCandidates(s, origin, CandidateList::passwords)); }},
      {"otp_candidates",
       [](auto& s) { return outcome(linkCandidates(s, origin, CandidateList::codes)); }},
      {"fill", [](auto& s) { return outcome(linkFill(s, origin, candidate())); }},
      {"save_login",
       [](auto& s) {
         return outcome(linkSaveLogin(s, origin, "Example", "ann", core::SecretText("pw")));
       }},
      {"passkey_candidates",
       [](auto& s) {
         return outcome(linkPasskeyCandidates(s, "example.com", {{1, 2, 3}}));
       }},
      {"passkey_assert",
       [](auto& s) {
         return outcome(linkPasskeyAssert(s, "example.com", passkey(), Bytes(32, 9)));
       }},
      {"passkey_register",
       [](auto& s) {
         return outcome(linkPasskeyRegister(
             s, {"example.com", "example.com", "ann", {1, 2}, Bytes(32, 9), {-7, -257}}));
       }},
      {"otp_code", [](auto& s) { return outcome(linkOtpCode(s, origin, candidate())); }},
  };
  return all;
}

// No server listens at the socket path, so every operation reports noDesktop, while the status
// query reports locked rather than failing.
TEST_F(LinkClientTest, WithoutDesktopProgramEveryOperationFailsAndStatusReadsLocked) {
  for (const auto& [name, operation] : operations()) {
    EXPECT_ERROR(operation(settings_), LinkError::noDesktop()) << name;
  }
  EXPECT_FALSE(linkChannelStatus(settings_).unlocked);

  // A missing channel folder is a missing socket.
  settings_.socket_path = home_.path() / "gone" / "link.sock";
  // The folder "gone" does not exist, yet the error is still noDesktop rather than an io error.
  EXPECT_ERROR(operations()[0].second(settings_), LinkError::noDesktop());

  // The longest path a socket address holds is 107 bytes.
  const std::string base = home_.path() / "";
  // Worked: with a base of length L, 108 - L filler bytes make a 108-byte path, which leaves no
  // room for the terminating NUL in sun_path, so it is refused as an io error before any connect;
  // 107 - L bytes fit and reach the connect, which then finds no desktop.
  settings_.socket_path = base + std::string(108 - base.size(), 'x');
  EXPECT_ERROR(operations()[0].second(settings_), LinkError::io("路径过长"));
  settings_.socket_path = base + std::string(107 - base.size(), 'x');
  EXPECT_ERROR(operations()[0].second(settings_), LinkError::noDesktop());

  // With no socket path at all, every operation fails with an io error of its own detail instead
  // of noDesktop, and the status carries neither unlocked nor a policy.
  settings_.socket_path.reset();
  for (const auto& [name, operation] : operations()) {
    EXPECT_ERROR(operation(settings_), LinkError::io("找不到共享容器")) << name;
  }
  const ChannelStatus status = linkChannelStatus(settings_);
  EXPECT_FALSE(status.unlocked);
  EXPECT_FALSE(status.policy);
}

TEST_F(LinkClientTest, EveryRequestIsOneTheDesktopProgramAccepts) {
  for (const auto& [name, operation] : operations()) {
    // The server denies every request, so no operation goes past one exchange; what matters here
    // is the captured request.
    ScriptedLinkServer server(*settings_.socket_path,
                              LinkScript::answering(reply("\"status\":\"denied\"")));
    (void)operation(settings_);
    const std::string& sent = server.received();
    // Each request starts with a 4-byte length prefix; the rest must parse as a
    // native_transport::Query and name the operation of its table entry.
    ASSERT_GE(sent.size(), 4U) << name;
    const auto* body = reinterpret_cast<const unsigned char*>(sent.data()) + 4;
    const auto query = native_transport::Query::parse({body, sent.size() - 4});
    EXPECT_TRUE(query.has_value()) << name << ": " << sent.substr(4);
    EXPECT_NE(sent.find("\"operation\":\"" + name + "\""), std::string::npos) << name;
  }
}

TEST_F(LinkClientTest, StatusReadsStateAndPolicy) {
  struct Case {
    std::string reply;
    bool unlocked;
    std::optional<std::string> policy;
  };
  // A policy is kept only when it is a string, so 3 leaves it empty while unlocked still holds. A
  // denied reply reads as locked. A reply to another request id is ignored as a whole, even though
  // it says unlocked.
  const Case cases[] = {
      {reply(R"("status":"channel_status","state":"unlocked","policy":"strict")"), true, "strict"},
      {reply(R"("status":"channel_status","state":"locked","policy":"balanced")"), false,
       "balanced"},
      {reply(R"("status":"channel_status","state":"unlocked","policy":3)"), true, std::nullopt},
      {reply(R"("status":"denied","reason":"locked")"), false, std::nullopt},
      {LinkScript::frame(R"({"request_id":"other","status":"channel_status","state":"unlocked"})"),
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedLinkServer server(*settings_.socket_path, LinkScript::answering(c.reply));
    const ChannelStatus status = linkChannelStatus(settings_);
    EXPECT_EQ(status.unlocked, c.unlocked) << c.reply;
    EXPECT_EQ(status.policy, c.policy) << c.reply;
  }
}

TEST_F(LinkClientTest, RepliesAreCheckedBeforeAnythingIsTaken) {
  using Check = std::function<void(const LinkSettings&)>;
  // Check builders: one expects a given error from the password list, one expects a row count from
  // a chosen list, and one expects a one-time code or, for an empty optional, LinkError::bad().
  const auto candidates_error = [](LinkError error) -> Check {
    return [error](const LinkSettings& s) {
      EXPECT_ERROR(linkCandidates(s, origin, CandidateList::passwords), error);
    };
  };
  const auto candidates_count = [](CandidateList list, std::size_t count) -> Check {
    return [list, count](const LinkSettings& s) {
      auto rows = linkCandidates(s, origin, list);
      ASSERT_TRUE(rows.has_value());
      EXPECT_EQ(rows->size(), count);
    };
  };
  // The cases show that accepted codes are strings of six to eight digits; five or nine digits, a
  // letter or a JSON number each give LinkError::bad().
  const auto code = [](std::optional<std::string> expected) -> Check {
    return [expected](const LinkSettings& s) {
      auto got = linkOtpCode(s, origin, candidate());
      if (expected) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->view(), *expected);
      } else {
        EXPECT_ERROR(got, LinkError::bad());
      }
    };
  };
  // A valid row of the test origin; pairing it with one bad row must still fail the whole list, so
  // the client never takes part of a list.
  const std::string row =
      R"({"id":"a","revision":1,"title":"T","username":"u","origin":"https://example.com"})";
  // Worked: the reply with an empty "x" is 4 prefix bytes plus a body of B bytes, so the padding
  // is 262144 - (4 + B) + 4 = 262144 - B spaces. Putting it into "x" gives a body of exactly
  // 262144 bytes, which is accepted, while the case before it sends 262145 and is refused.
  const std::string padding(262144 - reply(R"("format":1,"status":"candidates","x":"")").size() + 4,
                            ' ');
  struct Case {
    std::string name;
    std::string reply;
    Check check;
  };
  // A denial under another request id counts as bad, not as a denial, and a denial without a
  // reason reads as "unknown". A login row needs a non-empty title, but a code row under format 13
  // is accepted without one.
  const Case cases[] = {
      {"length over the limit", LinkScript::frame(std::string(262145, ' ')),
       candidates_error(LinkError::bad())},
      {"length at the limit", reply(R"("format":1,"status":"candidates","x":")" + padding + "\""),
       candidates_count(CandidateList::passwords, 0)},
      {"length zero", std::string(4, '\0'), candidates_error(LinkError::bad())},
      {"not JSON", LinkScript::frame("{"), candidates_error(LinkError::bad())},
      {"not an object", LinkScript::frame("[]"), candidates_error(LinkError::bad())},
      {"other request id, denied",
       LinkScript::frame(R"({"request_id":"x","format":1,"status":"denied","reason":"locked"})"),
       candidates_error(LinkError::bad())},
      {"other format", reply(R"("format":2,"status":"candidates")"),
       candidates_error(LinkError::bad())},
      {"other status", reply(R"("format":1,"status":"credentials")"),
       candidates_error(LinkError::bad())},
      {"denied without reason", reply(R"("format":1,"status":"denied")"),
       candidates_error(LinkError::denied("unknown"))},
      {"denied with reason", reply(R"("format":1,"status":"denied","reason":"busy")"),
       candidates_error(LinkError::denied("busy"))},
      {"no candidates key", reply(R"("format":1,"status":"candidates")"),
       candidates_count(CandidateList::passwords, 0)},
      {"row of another origin",
       reply(R"("format":1,"status":"candidates","candidates":[)" + row + "," +
             R"({"id":"b","revision":1,"title":"T","username":"u","origin":"https://evil.com"}])"),
       candidates_error(LinkError::bad())},
      {"login row without title",
       reply(
           R"("format":1,"status":"candidates","candidates":[{"id":"b","revision":1,"title":"","username":"u","origin":"https://example.com"}])"),
       candidates_error(LinkError::bad())},
      {"code row without title",
       reply(
           R"("format":13,"status":"otp_candidates","candidates":[{"id":"b","revision":1,"title":"","username":"u","origin":"https://example.com"}])"),
       candidates_count(CandidateList::codes, 1)},
      {"undecodable row", reply(R"("format":1,"status":"candidates","candidates":[{"id":"b"}])"),
       candidates_error(LinkError::bad())},
      {"code of five digits", reply(R"("format":14,"status":"otp_code","code":"12345")"), code({})},
      {"code of six digits", reply(R"("format":14,"status":"otp_code","code":"123456")"),
       code("123456")},
      {"code of eight digits", reply(R"("format":14,"status":"otp_code","code":"12345678")"),
       code("12345678")},
      {"code of nine digits", reply(R"("format":14,"status":"otp_code","code":"123456789")"),
       code({})},
      {"code with a letter", reply(R"("format":14,"status":"otp_code","code":"12345a")"), code({})},
      {"code as a number", reply(R"("format":14,"status":"otp_code","code":123456)"), code({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case binds a new server at the same path and traces its name on failure.
    ScriptedLinkServer server(*settings_.socket_path, LinkScript::answering(c.reply));
    c.check(settings_);
  }
}

TEST_F(LinkClientTest, FillTakesTheCredentialsOfTheChosenEntryOnly) {
  // The reply carries credentials for the requested id and origin. An empty username is accepted;
  // an empty password is not.
  const auto fill_reply = [](const std::string& credentials) {
    return reply(R"("format":2,"status":"credentials","credentials":)" + credentials);
  };
  {
    ScriptedLinkServer server(
        *settings_.socket_path,
        LinkScript::answering(fill_reply(
            R"({"id":")" + id +
            R"(","origin":"https://example.com","username":"","password":"s3cret","revision":7})")));
    auto got = linkFill(settings_, origin, candidate());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->user, "");
    EXPECT_EQ(got->password.view(), "s3cret");
    const std::string& sent = server.received();
    EXPECT_NE(sent.find("\"id\":\"" + id + "\""), std::string::npos);
    EXPECT_NE(sent.find("\"revision\":7"), std::string::npos);
  }
  // Refused, in order: an empty password, another id, another origin, no username key, and a
  // string instead of an object.
  const std::string bad[] = {
      R"({"id":")" + id + R"(","origin":"https://example.com","username":"ann","password":""})",
      R"({"id":"other","origin":"https://example.com","username":"ann","password":"pw"})",
      R"({"id":")" + id + R"(","origin":"https://evil.com","username":"ann","password":"pw"})",
      R"({"id":")" + id + R"(","origin":"https://example.com","password":"pw"})",
      R"("pw")",
  };
  for (const std::string& credentials : bad) {
    ScriptedLinkServer server(*settings_.socket_path,
                              LinkScript::answering(fill_reply(credentials)));
    EXPECT_ERROR(linkFill(settings_, origin, candidate()), LinkError::bad()) << credentials;
  }
}

// The origin's port goes into the saved url, which gains a trailing slash; the entry's members
// appear in sorted key order, and an empty username is still sent.
TEST_F(LinkClientTest, SaveSendsTheLoginWithTheOriginsPort) {
  ScriptedLinkServer server(*settings_.socket_path,
                            LinkScript::answering(reply(R"("format":3,"status":"saved")")));
  ASSERT_TRUE(
      linkSaveLogin(settings_, "https://example.com:8443", "Example", "", core::SecretText("pw"))
          .has_value());
  const std::string& sent = server.received();
  EXPECT_NE(
      sent.find(
          R"("entry":{"password":"pw","title":"Example","url":"https://example.com:8443/","username":""})"),
      std::string::npos)
      << sent;
}

TEST_F(LinkClientTest, PasskeyRepliesMustCarryTheirBytes) {
  // Assertion replies must echo the passkey's credential id and carry a non-empty signature and
  // authenticator data.
  const std::string assertion =
      R"("format":11,"status":"passkey_assertion","credential_id":"Y3JlZA")";
  {
    ScriptedLinkServer server(
        *settings_.socket_path,
        LinkScript::answering(
            reply(assertion + R"(,"signature":"c2ln","authenticator_data":"YXV0aA")")));
    auto got = linkPasskeyAssert(settings_, "example.com", passkey(), Bytes{1, 2});
    ASSERT_TRUE(got.has_value());
    // userHandle stays empty and relyingParty comes from the call. clientDataHash is the caller's
    // bytes, which are sent base64url-encoded as "AQI" and not read back from the reply.
    EXPECT_EQ(*got, (PasskeyAssertionCredential{.userHandle = {},
                                                .relyingParty = "example.com",
                                                .signature = {'s', 'i', 'g'},
                                                .clientDataHash = {1, 2},
                                                .authenticatorData = {'a', 'u', 't', 'h'},
                                                .credentialID = {'c', 'r', 'e', 'd'}}));
    EXPECT_NE(server.received().find(R"("client_data_hash":"AQI")"), std::string::npos);
  }
  // Refused: a missing signature, missing authenticator data, an empty signature, a different
  // credential id, and no credential id.
  const std::string bad_assertions[] = {
      assertion + R"(,"authenticator_data":"YXV0aA")",
      assertion + R"(,"signature":"c2ln")",
      assertion + R"(,"signature":"","authenticator_data":"YXV0aA")",
      R"("format":11,"status":"passkey_assertion","credential_id":"b3RoZXI","signature":"c2ln","authenticator_data":"YXV0aA")",
      R"("format":11,"status":"passkey_assertion","signature":"c2ln","authenticator_data":"YXV0aA")",
  };
  for (const std::string& members : bad_assertions) {
    ScriptedLinkServer server(*settings_.socket_path, LinkScript::answering(reply(members)));
    EXPECT_ERROR(linkPasskeyAssert(settings_, "example.com", passkey(), Bytes{1}), LinkError::bad())
        << members;
  }

  // The fifth member, {2}, is what the registration result reports back as clientDataHash.
  const RegistrationRequest request{"example.com", "example.com", "ann", {1}, {2}, {-7}};
  {
    ScriptedLinkServer server(
        *settings_.socket_path,
        LinkScript::answering(reply(
            R"("format":12,"status":"passkey_registered","credential_id":"Y3JlZA","attestation_object":"b2Jq")")));
    auto got = linkPasskeyRegister(settings_, request);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->credentialID, (Bytes{'c', 'r', 'e', 'd'}));
    EXPECT_EQ(got->attestationObject, (Bytes{'o', 'b', 'j'}));
    EXPECT_EQ(got->clientDataHash, Bytes{2});
  }
  // A registration reply that lacks either the credential id or the attestation object is refused.
  for (const std::string members :
       {R"("format":12,"status":"passkey_registered","credential_id":"Y3JlZA")",
        R"("format":12,"status":"passkey_registered","attestation_object":"b2Jq")"}) {
    ScriptedLinkServer server(*settings_.socket_path, LinkScript::answering(reply(members)));
    EXPECT_ERROR(linkPasskeyRegister(settings_, request), LinkError::bad()) << members;
  }
}

// The server accepts but never answers. The list request fails with the timeout io error after 200
// ms, while the status query reads locked instead of failing.
TEST_F(LinkClientTest, SilentDesktopProgramTimesOut) {
  settings_.status_limit = std::chrono::milliseconds(200);
  settings_.request_limit = std::chrono::milliseconds(200);
  {
    ScriptedLinkServer server(*settings_.socket_path, LinkScript::never_answering());
    EXPECT_ERROR(linkCandidates(settings_, origin, CandidateList::passwords),
                 LinkError::io("超时"));
  }
  ScriptedLinkServer server(*settings_.socket_path, LinkScript::never_answering());
  EXPECT_FALSE(linkChannelStatus(settings_).unlocked);
}

// Linux makes a connect to a full listen queue wait (macOS refuses it): the
// wait ends at the exchange's deadline.
TEST_F(LinkClientTest, AFullListenQueueTimesOut) {
  LinkScript script;
  // The server binds but never accepts, so connections stay queued in its backlog.
  script.never_accepts = true;
  ScriptedLinkServer server(*settings_.socket_path, script);
  std::vector<platform::Fd> queued;
  // Non-blocking connects fill the backlog until the kernel answers EAGAIN; the bound of 1000
  // stops the loop if that never happens.
  for (;;) {
    platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, settings_.socket_path->c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(std::move(fd));
    ASSERT_LT(queued.size(), 1000U);
  }
  // The client's own connect then waits in the full queue and must give up at the 200 ms request
  // limit.
  settings_.request_limit = std::chrono::milliseconds(200);
  EXPECT_ERROR(linkCandidates(settings_, origin, CandidateList::passwords), LinkError::io("超时"));
}

// Nothing leaves for a channel or a peer that is not the user's own.
TEST_F(LinkClientTest, NothingIsSentToAChannelThatIsNotTheUsersOwn) {
  // Each case sets up one way in which the channel is not the user's own; the save must fail with
  // the permission io error and the server must receive nothing.
  const fs::path socket = *settings_.socket_path;
  struct Case {
    std::string name;
    bool needs_root;
    std::function<void()> arrange;
    LinkScript script;
  };
  LinkScript mode_0644;
  mode_0644.socket_mode = 0644;
  LinkScript other_uid;
  other_uid.listen_as = 65534;
  const Case cases[] = {
      {"folder 0755", false, [&] { ::chmod(channel_.c_str(), 0755); }, LinkScript()},
      {"socket mode 0644", false, [] {}, mode_0644},
      {"socket of another owner", true,
       [&] { ASSERT_EQ(::lchown(socket.c_str(), 65534, 65534), 0); }, LinkScript()},
      {"peer of another uid", true, [] {}, other_uid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that change the socket's owner or listen as another uid need root and are skipped
    // without it.
    if (c.needs_root && ::geteuid() != 0) continue;
    ::chmod(channel_.c_str(), 0700);
    // The folder mode was restored just above after the 0755 case, so each case differs from a
    // good channel in one respect only.
    ScriptedLinkServer server(socket, c.script);
    c.arrange();
    EXPECT_ERROR(linkSaveLogin(settings_, origin, "T", "ann", core::SecretText("pw")),
                 LinkError::io("权限"));
    EXPECT_EQ(server.received(), "");
    ::unlink(socket.c_str());
  }
  ::chmod(channel_.c_str(), 0700);

  // link.sock as a symbolic link to a real socket of the user's.
  const fs::path elsewhere = home_.path() / "real.sock";
  // The real socket sits elsewhere under the user's home and is served normally; only the symbolic
  // link in the channel folder leads to it.
  ScriptedLinkServer server(elsewhere, LinkScript());
  fs::create_symlink(elsewhere, socket);
  // Refused even though the link's target is the user's own socket, so the socket path itself
  // being a symbolic link is enough to stop the send.
  EXPECT_ERROR(linkSaveLogin(settings_, origin, "T", "ann", core::SecretText("pw")),
               LinkError::io("权限"));
  EXPECT_EQ(server.received(), "");

  // Marks the run as skipped only after every case that works without root has run.
  if (::geteuid() != 0) SKIP_MISSING("root (owner and peer uid cases)");
}

TEST(LinkBase64, DecodesByTheLinksRule) {
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  };
  // Padding is optional but accepted; a length of 1 mod 4, such as five characters, is refused;
  // "-" and "_" stand where standard base64 uses "+" and "/"; any character outside the alphabet
  // fails; and encoding writes no padding.
  const Case cases[] = {
      {"", Bytes{}},
      {"QQ", Bytes{'A'}},
      {"QUI", Bytes{'A', 'B'}},
      {"QUJD", Bytes{'A', 'B', 'C'}},
      {"QUJDR", std::nullopt},
      {"-_8", Bytes{0xfb, 0xff}},
      {"QQ==", Bytes{'A'}},
      {"Q!==", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_base64url(c.text), c.bytes) << c.text;
  EXPECT_EQ(base64url(Bytes{0xfb, 0xff}), "-_8");
}

}  // namespace
}  // namespace autofill
