// A double of the desktop portal's file chooser on this process's session bus.
// The program under test, started with GTK_USE_PORTAL=1, asks it instead of
// showing GTK's own dialog; the double records each request and answers from
// a queue, in order. A request with no answer queued is held back until one is;
// a request the program withdraws (it closed its dialog) takes no answer.
// Owning the portal's name, it also answers what GIO then asks the portal for
// (proxies: none; the network: up).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// What the program asked for.
struct ChooserRequest {
  std::string method;  // "OpenFile" or "SaveFile"
  std::string parent_window;
  std::string title;
  bool directory = false;
  bool multiple = false;
  // Each filter's name and its glob patterns.
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  std::string current_name;
  bool operator==(const ChooserRequest&) const = default;
};

class FileChooserPortal {
 public:
  // Owns "org.freedesktop.portal.Desktop" on the session bus, or says why not.
  static std::expected<std::unique_ptr<FileChooserPortal>, std::string> start();
  ~FileChooserPortal();
  FileChooserPortal(const FileChooserPortal&) = delete;
  FileChooserPortal& operator=(const FileChooserPortal&) = delete;

  // Queues the next answer: the user chose `path`, or cancelled.
  void choose(const std::filesystem::path& path);
  void cancel();

  // Every request so far, in order.
  std::vector<ChooserRequest> requests() const;
  // Waits until `count` requests have come in.
  bool wait_for_requests(std::size_t count, std::chrono::seconds bound) const;

  struct State;

 private:
  FileChooserPortal();
  void queue(std::optional<std::filesystem::path> answer);
  std::unique_ptr<State> state_;
};

}  // namespace e2e
