// A stand-in for a clipboard manager on the X display: like a real one, it
// takes the text another program copied and keeps serving it itself (here
// with xclip), until some program takes the clipboard from it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "process.hpp"

namespace e2e {

// The target that marks a copied secret as one to keep out of histories.
inline constexpr const char* concealed_target = "x-kde-passwordManagerHint";

class ClipboardManager {
 public:
  // Reads the clipboard's text and serves it from then on.
  static std::expected<ClipboardManager, std::string> take_over(
      Environment env, const std::filesystem::path& scratch);
  ClipboardManager(ClipboardManager&& other) noexcept;
  ClipboardManager& operator=(ClipboardManager&&) = delete;
  ~ClipboardManager();

  const std::string& text() const { return text_; }
  // Whether the stand-in lost the clipboard (and so ended) within `bound`.
  bool wait_until_emptied(std::chrono::seconds bound);

 private:
  ClipboardManager(pid_t pid, std::string text) : pid_(pid), text_(std::move(text)) {}
  pid_t pid_ = -1;
  std::string text_;
};

}  // namespace e2e
