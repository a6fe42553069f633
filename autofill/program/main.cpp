// quillet-autofill: plays the system's side of one AutoFill request. The
// request arrives as JSON on standard input (see system_standin.hpp); the
// extension's window serves it against the desktop program's AutoFill
// channel; the completion or the cancellation leaves as one JSON object on
// standard output. No system AutoFill calls this program.
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "autofill/autofill_view.hpp"
#include "autofill/credential_provider.hpp"
#include "autofill/system_standin.hpp"
#include "vault_client/link_stdio.hpp"

// Sanitizer builds: fontconfig's caches, which GTK never frees, are no leak
// of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace {

using namespace autofill;

// A request is small; more than this is not one.
constexpr std::size_t request_limit = 1 << 20;

std::optional<core::SecretBytes> read_standard_input() {
  core::SecretBytes input;
  unsigned char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return input;
    if (input.size() + static_cast<std::size_t>(n) > request_limit) return std::nullopt;
    input.append(std::span(chunk, static_cast<std::size_t>(n)));
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The system: answers once on standard output, then ends the program.
class ProgramContext final : public SystemContext {
 public:
  void completeRequest(const std::string& user, const core::SecretText& password) override {
    answer(password_completion(user, password));
  }
  void completeOneTimeCodeRequest(const core::SecretText& code) override {
    answer(code_completion(code));
  }
  void completeAssertionRequest(const PasskeyAssertionCredential& credential) override {
    answer(assertion_completion(credential));
  }
  void completeRegistrationRequest(const PasskeyRegistrationCredential& credential) override {
    answer(registration_completion(credential));
  }
  void cancelRequest(ExtensionError code) override { answer(cancellation(code)); }
  // The unlock link starts the desktop program beside this one.
  void openURL(std::string_view url) override {
    launcher_.emplace(std::filesystem::path{}, url);
    launcher_->launch();
  }

  bool answered() const { return answered_; }
  bool written() const { return written_; }

 private:
  void answer(const core::SecretText& json) {
    if (answered_) return;
    answered_ = true;
    written_ = write_all(STDOUT_FILENO, json.view()) && write_all(STDOUT_FILENO, "\n");
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  bool answered_ = false;
  bool written_ = false;
  std::optional<native_transport::stdio::UnlockLauncher> launcher_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto input = read_standard_input();
  if (!input) {
    std::fputs("quillet-autofill: standard input could not be read or is too long\n", stderr);
    return 2;
  }
  const auto call = read_system_call(input->span());
  if (!call) {
    std::fprintf(stderr, "quillet-autofill: %s\n", call.error().c_str());
    return 2;
  }
  // A fill without user interaction is refused before any window exists.
  if (std::holds_alternative<WithoutUserInteractionCall>(*call)) {
    ProgramContext system;
    CredentialProviderViewController controller(system, g_main_context_default(),
                                                client_link(default_link_settings()),
                                                boottime_sleeper(g_main_context_default()));
    dispatch(controller, *call);
    return system.written() ? 0 : 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("quillet-autofill: no display\n", stderr);
    return 1;
  }

  ProgramContext system;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Quillet");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 360);
  std::unique_ptr<AutoFillView> view;
  auto controller = std::make_unique<CredentialProviderViewController>(
      system, g_main_context_default(), client_link(default_link_settings()),
      std::shared_ptr<Sleeper>(boottime_sleeper(g_main_context_default())),
      [&](AutoFillModel& model) {
        view = std::make_unique<AutoFillView>(model);
        gtk_container_add(GTK_CONTAINER(window), view->widget());
        view->install_cancel_key(GTK_WINDOW(window));
        gtk_widget_show_all(window);
      });
  // Closing the window is the user cancelling.
  g_signal_connect(
      window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<ProgramContext*>(data)->cancelRequest(ExtensionError::userCanceled);
        return TRUE;
      }),
      &system);

  dispatch(*controller, *call);
  if (!system.answered()) gtk_main();

  // The sheet goes away.
  controller->viewDidDisappear();
  if (view) gtk_container_remove(GTK_CONTAINER(window), view->widget());
  gtk_widget_destroy(window);
  view.reset();
  controller.reset();
  return system.written() ? 0 : 1;
}
