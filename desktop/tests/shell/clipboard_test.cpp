// The GTK shell's clipboard on a real (virtual) X display: secrets are marked
// concealed for clipboard managers, read back, cleared; the close path clears
// only what the program copied. xclip plays the other programs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "desktop/lock_sweep.hpp"
#include "fake_clock.hpp"
#include "gtk_shell.hpp"
#include "skip_missing.hpp"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// Runs a program while this thread keeps serving the display, so a program
// that asks us for the clipboard gets its answer.
Outcome run(std::vector<std::string> argv, const std::optional<std::string>& input = {}) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  GPid pid;
  gint in_fd = -1, out_fd = -1;
  Outcome result;
  if (!g_spawn_async_with_pipes(
          nullptr, args.data(), nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                   G_SPAWN_STDERR_TO_DEV_NULL),
          nullptr, nullptr, &pid, input ? &in_fd : nullptr, input ? nullptr : &out_fd, nullptr,
          nullptr)) {
    return result;
  }
  if (input) {
    (void)!write(in_fd, input->data(), input->size());
    close(in_fd);
  }
  struct Watch {
    bool done = false;
    int* status;
  } watch{false, &result.status};
  g_child_watch_add(
      pid,
      [](GPid, gint status, gpointer data) {
        auto* w = static_cast<Watch*>(data);
        w->done = true;
        *w->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      },
      &watch);
  while (!watch.done) g_main_context_iteration(nullptr, TRUE);
  // xclip -i leaves a process behind that serves the selection; only a
  // reader's output is collected.
  if (out_fd >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(out_fd, buffer, sizeof buffer)) > 0) result.out.append(buffer, n);
    close(out_fd);
  }
  g_spawn_close_pid(pid);
  return result;
}

Outcome paste(const char* target = nullptr) {
  std::vector<std::string> argv = {"xclip", "-o", "-selection", "clipboard"};
  if (target != nullptr) argv.insert(argv.end(), {"-t", target});
  return run(argv);
}

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OR_SKIP(std::getenv("DISPLAY") != nullptr && gtk_init_check(nullptr, nullptr),
                    "a display (xvfb-run)");
    REQUIRE_OR_SKIP(run({"xclip", "-version"}).status == 0, "xclip");
    shell = std::make_shared<desktop::GtkShell>();
  }
  void TearDown() override {
    if (shell) shell->clear_clipboard();
  }
  std::shared_ptr<desktop::GtkShell> shell;
};

TEST_F(Clipboard, SecretsAreConcealedReadAndCleared) {
  ASSERT_EQ(shell->write_clipboard_secret(core::SecretText("s3cret pässword")),
            desktop::ClipboardWrite::written);
  EXPECT_EQ(paste().out, "s3cret pässword");
  EXPECT_NE(paste("TARGETS").out.find("x-kde-passwordManagerHint"), std::string::npos);
  EXPECT_EQ(paste("x-kde-passwordManagerHint").out, "secret");
  auto read = shell->read_clipboard_text();
  ASSERT_TRUE(std::holds_alternative<core::SecretText>(read));
  EXPECT_EQ(std::get<core::SecretText>(read).view(), "s3cret pässword");

  ASSERT_TRUE(shell->clear_clipboard());
  EXPECT_NE(paste().status, 0) << "nothing left to paste";
  EXPECT_TRUE(std::holds_alternative<desktop::ClipboardNoText>(shell->read_clipboard_text()));
}

TEST_F(Clipboard, ClosingClearsOnlyWhatTheProgramCopied) {
  testing_support::FakeClock clock;
  desktop::Native native(clock);
  native.app_handle = shell;

  ASSERT_TRUE(desktop::copy_secret(native, core::SecretText("ours")));
  desktop::lock_everything(native);
  EXPECT_NE(paste().status, 0) << "our copy is gone at once";

  ASSERT_TRUE(desktop::copy_secret(native, core::SecretText("ours again")));
  // Another program takes the clipboard (a copy by hand).
  ASSERT_EQ(run({"xclip", "-i", "-selection", "clipboard"}, std::string("by hand")).status, 0);
  EXPECT_EQ(paste().out, "by hand");
  desktop::lock_everything(native);
  EXPECT_EQ(paste().out, "by hand") << "text copied by hand is never cleared";
  EXPECT_FALSE(native.clipboard_lease.has_value());
}

}  // namespace
