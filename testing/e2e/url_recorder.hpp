// A handler of https and of a test scheme in a test home: its .desktop file
// and mimeapps.list say so, and it appends each URL it is given to a log, one
// a line, so a test sees every address the program opened, and that none was.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class UrlRecorder {
 public:
  // Installs the handler under `home` (which must outlive this) for https and
  // for `scheme`.
  explicit UrlRecorder(const std::filesystem::path& home,
                       const std::string& scheme = "com.example.ai")
      : log_(home / "opened-urls.log") {
    const auto handler = home / "url-recorder.sh";
    // One write per URL, appended whole.
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string() << "'\n";
    std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home / ".local/share/applications");
    std::filesystem::create_directories(home / ".config");
    std::ofstream(home / ".local/share/applications/quillet-url-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=URL recorder\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/" << scheme
        << ";\nNoDisplay=true\n";
    std::ofstream(home / ".config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=quillet-url-recorder.desktop\n"
        << "x-scheme-handler/" << scheme << "=quillet-url-recorder.desktop\n";
  }

  // Every URL opened so far, in order.
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Waits until at least `count` URLs were opened; the URLs then.
  std::vector<std::string> wait_for(std::size_t count, std::chrono::seconds bound) const {
    const auto end = std::chrono::steady_clock::now() + bound;
    auto seen = opened();
    while (seen.size() < count && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      seen = opened();
    }
    return seen;
  }

 private:
  std::filesystem::path log_;
};

}  // namespace e2e
