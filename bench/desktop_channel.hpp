// The desktop program's state with a new local vault unlocked, and one of
// its link channel services (the browser's or the AutoFill extension's) in
// its rounds on a thread of its own, all in a temporary folder. Dropping it
// ends the service and removes the folder.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/browser_link.hpp"
#include "desktop/engine_vault.hpp"
#include "vault_client/local_vault_records.hpp"

namespace bench_support {

struct DesktopChannel {
  std::filesystem::path root;
  std::filesystem::path channel;  // the folder of link.sock
  desktop::NativeHandle native;
  std::shared_ptr<desktop::BrowserLink> link;
  desktop::StopToken stop;
  std::thread service;

  // `folder` names the channel below the root: "browser" or "autofill".
  DesktopChannel(std::string_view folder, const std::vector<core::Record>& records,
                 browser_settings::FillLevel level) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "quillet-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    channel = root / folder;
    desktop::Native state(platform::system_clock());
    state.engine = desktop::make_engine_vault(platform::system_clock());
    client::Engine* engine = state.engine->full_engine();
    const core::SecretText password("correct horse battery staple");
    if (!engine->create(root, password, password)) std::abort();
    if (!records.empty() && !engine->append_records(records)) std::abort();
    state.browser_settings.fill_level = level;
    const auto directory = [this]() -> std::expected<fs::path, std::string> { return channel; };
    link = std::make_shared<desktop::BrowserLink>(desktop::LinkPlaces{
        directory, directory, []() -> std::optional<fs::path> { return std::nullopt; }});
    state.link = link;
    state.supervisor_stop = stop;
    native = std::make_shared<desktop::SharedNative>(std::move(state));
    const std::string label = folder == "browser" ? "浏览器插件" : "系统自动填充";
    service = std::thread([this, label, directory] {
      link->serve_link_channel(label, directory, nullptr, native, stop);
    });
    while (!fs::exists(channel / "link.sock"))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~DesktopChannel() {
    stop.cancel();
    service.join();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  DesktopChannel(const DesktopChannel&) = delete;
  DesktopChannel& operator=(const DesktopChannel&) = delete;
};

}  // namespace bench_support
