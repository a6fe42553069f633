// The AutoFill model over the real client, in front of the desktop program's
// own AutoFill channel service as its supervisor runs it: the service on a
// thread of its own, the model on a GLib context the test iterates, and the
// unlock poll's sleeps woken by hand. Shared by the local-vault and the
// account fixtures; each hands over its program state and recording shell.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../../desktop/tests/core/doubles.hpp"
#include "../model/scripted_autofill_link.hpp"
#include "autofill/autofill_model.hpp"
#include "desktop/browser_link.hpp"
#include "temp_dir.hpp"
#include "waiting.hpp"

namespace testing_autofill {

class ChannelRig {
 public:
  ChannelRig() {
    model.finish = [this](const std::string& user, const core::SecretText& password) {
      finished.push_back(user + "/" + std::string(password.view()));
    };
    model.openDesktop = [this] { ++desktop_opened; };
  }
  ~ChannelRig() {
    stop.cancel();
    if (service.joinable()) service.join();
    g_main_context_unref(context);
  }

  // Puts the window, the channel's link and its stop token into the program
  // state.
  void attach(desktop::NativeHandle state, std::shared_ptr<desktop_test::RecordingShell> window) {
    native = std::move(state);
    shell = std::move(window);
    auto guard = native->lock();
    (*guard)->app_handle = shell;
    (*guard)->link = link;
    (*guard)->supervisor_stop = stop;
  }

  void set_level(browser_settings::FillLevel level) {
    auto guard = native->lock();
    (*guard)->browser_settings.fill_level = level;
  }
  // The desktop program's AutoFill channel service, as its supervisor runs it.
  void start_service() {
    service = std::thread([this] {
      link->serve_link_channel(
          "系统自动填充",
          [this]() -> std::expected<std::filesystem::path, std::string> { return channel; }, shell,
          native, stop);
    });
  }
  // The service, once it answers as unlocked.
  void start_serving() {
    start_service();
    ASSERT_TRUE(testing_support::wait_until([&] { return serving(); }));
  }
  bool serving() { return autofill::linkChannelStatus(settings).unlocked; }

  // Iterates the model's context until `condition` holds.
  template <class Condition>
  bool run_until(Condition condition) {
    return testing_support::wait_until([&] {
      while (g_main_context_iteration(context, FALSE)) {
      }
      return condition();
    });
  }
  // The model reset for a request of `site`, then loaded.
  void load(std::string site, bool codes = false) {
    model.reset();
    model.origin = std::move(site);
    model.codeJob = codes;
    model.load();
  }
  bool settled(autofill::AutoFillModel::Phase phase) {
    return run_until([&] { return model.phase == phase; });
  }
  // Presses `button` (its index) on the next sheet once it is asked.
  void answer_next_sheet(std::size_t index, int button) {
    ASSERT_TRUE(run_until([&] { return shell->sheet_count() > index; }))
        << "phase " << static_cast<int>(model.phase) << ": " << model.message.value_or("");
    shell->answer_sheet(index, 1000 + button);
  }

  testing_support::TempDir channels;
  std::filesystem::path channel = channels.path() / "autofill";
  std::shared_ptr<desktop_test::RecordingShell> shell;
  std::shared_ptr<desktop::BrowserLink> link =
      std::make_shared<desktop::BrowserLink>(desktop::LinkPlaces{
          [] {
            return std::expected<std::filesystem::path, std::string>(std::unexpected("unused"));
          },
          [this]() -> std::expected<std::filesystem::path, std::string> { return channel; },
          []() -> std::optional<std::filesystem::path> { return std::nullopt; },
      });
  desktop::StopToken stop;
  desktop::NativeHandle native;
  std::thread service;

  // Limits far above any delay here, so a loaded machine cannot fail a step.
  autofill::LinkSettings settings{channel / "link.sock", std::chrono::seconds(30),
                                  std::chrono::seconds(60)};
  GMainContext* context = g_main_context_new();
  std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>();
  autofill::AutoFillModel model{context, autofill::client_link(settings), sleeper};
  std::vector<std::string> finished;
  int desktop_opened = 0;
};

}  // namespace testing_autofill
