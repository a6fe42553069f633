// The page's files, Brotli-compressed at build time (generated source).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::assets {

struct Asset {
  const char* path;  // "/index.html"
  const char* mime;
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

extern const Asset table[];
extern const std::size_t count;

struct Loaded {
  std::string bytes;
  std::string mime;
};

// Finds and decompresses one file; none for an unknown path or a damaged file.
std::optional<Loaded> load(std::string_view path);

}  // namespace desktop::assets
