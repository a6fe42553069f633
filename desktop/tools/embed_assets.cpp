// Build step: compresses the page's files with Brotli and writes them as one
// C++ source of byte arrays, so the program carries its page inside.
//   quillet_embed_assets <out.cpp> <file>...
#include <brotli/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string mime_for(const std::filesystem::path& path) {
  auto ext = path.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: quillet_embed_assets <out.cpp> <file>...\n";
    return 2;
  }
  std::string out;
  out += "// Generated at build time from desktop/ui; do not edit.\n";
  out += "#include \"assets.hpp\"\n\nnamespace desktop::assets {\nnamespace {\n";
  std::string rows;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path path(argv[i]);
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> raw((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::cerr << "cannot read " << path << "\n";
      return 1;
    }
    std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
    size_t packed_size = packed.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               raw.size(), raw.data(), &packed_size, packed.data())) {
      std::cerr << "cannot compress " << path << "\n";
      return 1;
    }
    std::string var = "asset" + std::to_string(i - 2);
    out += "const unsigned char " + var + "[] = {";
    for (size_t k = 0; k < packed_size; ++k) {
      if (k % 20 == 0) out += "\n ";
      out += " " + std::to_string(packed[k]) + ",";
    }
    out += "\n};\n";
    rows += "    {\"/" + path.filename().string() + "\", \"" + mime_for(path) + "\", " + var +
            ", " + std::to_string(packed_size) + ", " + std::to_string(raw.size()) + "},\n";
  }
  out += "}  // namespace\n\nconst Asset table[] = {\n" + rows + "};\n";
  out += "const std::size_t count = " + std::to_string(argc - 2) +
         ";\n\n}  // namespace desktop::assets\n";
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out;
  return file.good() ? 0 : 1;
}
