// The native-messaging manifests in a temporary home: what a fresh home gets,
// the exact bytes, what is left alone, and when nothing at all is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "../../../vault-client/tests/engine/engine_test_support.hpp"
#include "desktop/browser_host.hpp"
#include "skip_missing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace browser_host;
using engine_test::read_text;
using engine_test::write_text;

// Turns a RegistrationOutcome into a string so that a whole map of outcomes can be compared with
// EXPECT_EQ. The four plain alternatives become their own names. Any other alternative is read as
// Refused, giving "Refused:" followed by its reason, for example "Refused:symlink".
std::string outcome_text(const RegistrationOutcome& outcome) {
  if (std::holds_alternative<Created>(outcome)) return "Created";
  if (std::holds_alternative<Updated>(outcome)) return "Updated";
  if (std::holds_alternative<Unchanged>(outcome)) return "Unchanged";
  if (std::holds_alternative<NotInstalled>(outcome)) return "NotInstalled";
  return "Refused:" + std::get<Refused>(outcome).reason;
}

// Each test gets its own temporary root. The root holds a home directory and an executable host
// program under app/, which is the program the manifests must point to.
class Manifests : public ::testing::Test {
 protected:
  // The root is set to 0755 and the home to 0700 because a home writable by others refuses every
  // browser (see the test at 171). The host is written executable because a host without the
  // execute bit gives an empty registration.
  void SetUp() override {
    ::chmod(root.path().c_str(), 0755);
    fs::create_directories(home);
    ::chmod(home.c_str(), 0700);
    fs::create_directories(host.parent_path());
    write_text(host, "#!/bin/sh\n", 0755);
  }
  // Registers for the current uid and keys each outcome by browser id. Tests then index the map
  // directly. A browser id that was never reported comes back as an empty string through
  // operator[].
  std::map<std::string, std::string> run() {
    std::map<std::string, std::string> out;
    for (const auto& [id, outcome] : register_native_hosts_for(host, home, ::getuid())) {
      out[id] = outcome_text(outcome);
    }
    return out;
  }
  // The manifest location for a browser's folder name under home/.config. The id "chrome" maps to
  // the folder "google-chrome", and "edge" maps to "microsoft-edge".
  fs::path manifest(const std::string& folder) {
    return home / ".config" / folder / "NativeMessagingHosts" / std::string(manifest_name);
  }

  engine_test::TempDir root;
  fs::path home = root.path() / "home";
  fs::path host = root.path() / "app" / "quillet-browser-host";
};

TEST_F(Manifests, AFreshHomeGetsChromeAndEdgeAndNothingElse) {
  auto first = run();
  // Twelve browser ids are reported for every run. In a fresh home only "chrome" and "edge" are
  // Created; each of the others is NotInstalled and gets no folder.
  ASSERT_EQ(first.size(), 12u);
  for (const auto& [id, outcome] : first) {
    EXPECT_EQ(outcome, id == "chrome" || id == "edge" ? "Created" : "NotInstalled") << id;
  }
  // The exact manifest bytes: keys sorted, two-space indent, a trailing newline, and "path" set to
  // the host's absolute path as given.
  const std::string expected =
      "{\n"
      "  \"allowed_origins\": [\n"
      "    \"chrome-extension://ahjmeekaplkbfnmkmclnkjgieclddkof/\"\n"
      "  ],\n"
      "  \"description\": \"Quillet browser connection\",\n"
      "  \"name\": \"com.orvane.passwordmanager\",\n"
      "  \"path\": \"" +
      host.string() +
      "\",\n"
      "  \"type\": \"stdio\"\n"
      "}\n";
  EXPECT_EQ(read_text(manifest("google-chrome")), expected);
  EXPECT_EQ(read_text(manifest("microsoft-edge")), expected);
  struct stat st {};
  // The browser folder that registration creates is private (0700), while the manifest itself is
  // 0644.
  ASSERT_EQ(::stat((home / ".config" / "google-chrome").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(manifest("google-chrome").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The second run writes nothing and reports nothing.
  auto again = register_native_hosts_for(host, home, ::getuid());
  // `again` was the second run, so this run() is the third. Unchanged outcomes add no line to the
  // report, so a run with nothing new prints an empty report.
  EXPECT_EQ(run()["chrome"], "Unchanged");
  EXPECT_EQ(registration_report(again), "");
  // A missing home refuses every browser, each on its own line.
  auto report = registration_report(register_native_hosts_for(host, home / "missing", ::getuid()));
  // Only the start of the report is checked: "chrome" then "edge" come first, each refusal on its
  // own line, and the other ten browsers follow.
  EXPECT_TRUE(
      report.starts_with("browser host registration (chrome): Refused(\"unsafe_directory\")\n"
                         "browser host registration (edge): Refused(\"unsafe_directory\")\n"))
      << report;
}

TEST_F(Manifests, OurOwnManifestIsReplacedAndAForeignOneKept) {
  fs::create_directories(home / ".config" / "chromium" / "NativeMessagingHosts");
  fs::create_directories(home / ".config" / "vivaldi" / "NativeMessagingHosts");
  // create_directories uses the umask mode. The folders are forced to 0700 because a
  // group-writable hosts folder is refused (see the test at 118).
  for (auto dir : {".config", ".config/chromium", ".config/chromium/NativeMessagingHosts",
                   ".config/vivaldi", ".config/vivaldi/NativeMessagingHosts"}) {
    ::chmod((home / dir).c_str(), 0700);
  }
  // A manifest of our own that points to an old path is recognised by its name and host program
  // file name (see the test at 219). It is rewritten to the current path and reported as Updated.
  write_text(manifest("chromium"), manifest_bytes("/old/place/quillet-browser-host"), 0644);
  // Same name but a different program, so this manifest is foreign. It must be kept byte for byte
  // and reported as Refused with foreign_registration.
  write_text(manifest("vivaldi"),
             R"({"name":"com.orvane.passwordmanager","path":"/opt/other/other-host"})", 0644);
  auto outcomes = run();
  EXPECT_EQ(outcomes["chromium"], "Updated");
  EXPECT_EQ(outcomes["vivaldi"], "Refused:foreign_registration");
  EXPECT_EQ(read_text(manifest("chromium")), manifest_bytes(host.string()));
  EXPECT_EQ(read_text(manifest("vivaldi")),
            R"({"name":"com.orvane.passwordmanager","path":"/opt/other/other-host"})");

  // "chromium" is now Unchanged and adds nothing, so the refusal kept for "vivaldi" is the
  // report's only line.
  auto report = registration_report(register_native_hosts_for(host, home, ::getuid()));
  EXPECT_EQ(report, "browser host registration (vivaldi): Refused(\"foreign_registration\")\n");
}

TEST_F(Manifests, UnsafeFilesAndFoldersAreRefusedAndLeftAlone) {
  // A standalone hosts folder lets write_host_manifest be called directly on a directory
  // descriptor, without going through registration.
  const fs::path folder = root.path() / "hosts";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const fs::path file = folder / std::string(manifest_name);
  const std::string wanted = manifest_bytes(host.string());
  // Each case gives a way to plant an entry, the uid that write_host_manifest expects to own it,
  // and the refusal reason expected.
  struct Case {
    const char* name;
    std::function<void()> make;
    uid_t uid;
    const char* reason;
  };
  const uid_t me = ::getuid();
  const Case cases[] = {
      {"symlink", [&] { fs::create_symlink(root.path() / "elsewhere", file); }, me, "symlink"},
      {"hard link",
       [&] {
         // The twin and the manifest share one inode, so the manifest has a link count of two.
         write_text(root.path() / "twin", manifest_bytes("/x/quillet-browser-host"), 0644);
         fs::create_hard_link(root.path() / "twin", file);
       },
       me, "hard_link"},
      {"other owner", [&] { write_text(file, manifest_bytes("/x/quillet-browser-host"), 0644); },
       me + 1, "other_owner"},
      {"too large", [&] { write_text(file, std::string(65537, ' '), 0644); }, me, "too_large"},
      {"not a file", [&] { fs::create_directory(file); }, me, "not_a_file"},
  };
  // Each case starts from a clean folder. remove_all clears a directory that an earlier case may
  // have left, and removing the twin undoes the hard link.
  for (const auto& c : cases) {
    fs::remove_all(file);
    fs::remove(root.path() / "twin");
    c.make();
    // For a symbolic link, read_text would follow it to a target that does not exist. A "link"
    // marker is compared instead, to show the link itself was not replaced.
    const auto before = fs::is_symlink(file) ? std::string("link") : read_text(file);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    // The file is owned by the current user. Passing me + 1 as the expected owner is what makes
    // the "other owner" case fail; the other cases pass the real uid.
    auto outcome = write_host_manifest(fd, wanted, c.uid);
    ::close(fd);
    EXPECT_EQ(outcome_text(outcome), std::string("Refused:") + c.reason) << c.name;
    EXPECT_EQ(fs::is_symlink(file) ? std::string("link") : read_text(file), before) << c.name;
  }

  // A hosts folder writable by its group, and a browser folder that is a
  // symbolic link to a real one.
  fs::create_directories(home / ".config" / "chromium" / "NativeMessagingHosts");
  ::chmod((home / ".config").c_str(), 0700);
  ::chmod((home / ".config" / "chromium").c_str(), 0700);
  ::chmod((home / ".config" / "chromium" / "NativeMessagingHosts").c_str(), 0770);
  fs::create_directories(root.path() / "real-opera");
  ::chmod((root.path() / "real-opera").c_str(), 0700);
  fs::create_directory_symlink(root.path() / "real-opera", home / ".config" / "opera");
  auto outcomes = run();
  EXPECT_EQ(outcomes["chromium"], "Refused:unsafe_directory");
  EXPECT_EQ(outcomes["opera"], "Refused:unsafe_directory");
  EXPECT_FALSE(fs::exists(root.path() / "real-opera" / "NativeMessagingHosts"));
}

TEST_F(Manifests, WithoutAUsableHostOrHomeNothingIsWritten) {
  // No host beside the program, a host that is not executable, a home that is
  // not absolute.
  EXPECT_TRUE(register_native_hosts_for(root.path() / "app" / "missing", home, ::getuid()).empty());
  ::chmod(host.c_str(), 0644);
  EXPECT_TRUE(register_native_hosts_for(host, home, ::getuid()).empty());
  ::chmod(host.c_str(), 0755);
  EXPECT_TRUE(register_native_hosts_for(host, "relative/home", ::getuid()).empty());
  EXPECT_FALSE(fs::exists(home / ".config"));

  // A home writable by others refuses every browser.
  ::chmod(home.c_str(), 0777);
  auto outcomes = run();
  // With a home that is mode 0777, all twelve browsers are reported, and each is refused rather
  // than skipped.
  ASSERT_EQ(outcomes.size(), 12u);
  for (const auto& [id, outcome] : outcomes) EXPECT_EQ(outcome, "Refused:unsafe_directory") << id;
  ::chmod(home.c_str(), 0700);
}

TEST_F(Manifests, AHostOnAReadOnlyVolumeWritesAndPrintsNothing) {
  // The volume is mounted in a mount namespace of a child's own, so nothing
  // outside the test sees it. 77: mounting is not allowed here.
  const fs::path app = host.parent_path();
  // Forking keeps the new mount namespace and the tmpfs to the child process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends only through _exit, which runs no atexit handlers and flushes no stdio buffers
  // copied from the parent. Its exit code is 0 for success, 1 if something was written or printed,
  // 2 if the writable volume was not registered, and 77 if it could not mount.
  if (child == 0) {
    // Marking "/" recursively private after unshare stops the tmpfs mount from propagating back to
    // the parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", app.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
      ::_exit(77);
    // The fresh tmpfs hides the host the fixture wrote, so the host is written again before the
    // volume is made read-only.
    write_text(host, "#!/bin/sh\n", 0755);
    if (::mount(nullptr, app.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) ::_exit(77);
    const Registration read_only = register_native_hosts_for(host, home, ::getuid());
    const bool nothing = read_only.empty() && registration_report(read_only).empty() &&
                         !fs::exists(home / ".config");
    // The same host on the volume made writable again is registered.
    if (::mount(nullptr, app.c_str(), nullptr, MS_REMOUNT, nullptr) != 0) ::_exit(77);
    const bool writable = !register_native_hosts_for(host, home, ::getuid()).empty();
    ::_exit(nothing ? (writable ? 0 : 2) : 1);
  }
  int status = 0;
  // The parent turns the child's exit code back into test results; code 77 becomes a skip, not a
  // failure.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) SKIP_MISSING("root allowed to mount (a private mount namespace)");
  EXPECT_NE(WEXITSTATUS(status), 1) << "something was written or printed for a read-only host";
  EXPECT_NE(WEXITSTATUS(status), 2) << "the writable volume was not registered either";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A manifest is ours only when "name" matches exactly and the file name of the string "path" is
// exactly the host program's name. A bare relative name is accepted. A longer file name, a number
// as path, a JSON array, or text that is not JSON are all rejected.
TEST(ManifestMatches, OnlyOurNameWithOurHostProgram) {
  struct Case {
    const char* bytes;
    bool ours;
  };
  const Case cases[] = {
      {R"({"name":"com.orvane.passwordmanager","path":"/a/b/quillet-browser-host"})", true},
      {R"({"name":"com.orvane.passwordmanager","path":"quillet-browser-host"})", true},
      {R"({"name":"com.orvane.passwordmanager","path":"/a/quillet-browser-host2"})", false},
      {R"({"name":"com.other","path":"/a/quillet-browser-host"})", false},
      {R"({"name":"com.orvane.passwordmanager","path":7})", false},
      {R"(["com.orvane.passwordmanager"])", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_matches(c.bytes), c.ours) << c.bytes;
}

}  // namespace
