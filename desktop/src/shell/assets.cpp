/*
 * Serves the page's embedded files: an empty path or / maps to /index.html, the table is searched
 * for an exact path, and the match is Brotli-decompressed.
 */
#include "assets.hpp"

#include <brotli/decode.h>

namespace desktop::assets {

std::optional<Loaded> load(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (std::size_t i = 0; i < count; ++i) {
    const Asset& asset = table[i];
    if (path != asset.path) continue;
    Loaded loaded;
    loaded.mime = asset.mime;
    loaded.bytes.resize(asset.original_size);
    std::size_t size = loaded.bytes.size();
    auto* out = reinterpret_cast<std::uint8_t*>(loaded.bytes.data());
    // Both a decoder failure and an output shorter than original_size give none.
    if (BrotliDecoderDecompress(asset.size, asset.data, &size, out) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset.original_size) {
      return std::nullopt;
    }
    return loaded;
  }
  return std::nullopt;
}

}  // namespace desktop::assets
