// Known-answer vectors shared with the rest of the project (JSON files).
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace testing_support {

// Reads <vectors folder>/<name>, e.g. "rfc5869.json". The folder comes from
// QUILLET_VECTORS_DIR (set by CTest) or the build's default.
inline nlohmann::json load_vectors(const std::string& name) {
  const char* dir = std::getenv("QUILLET_VECTORS_DIR");
  std::string base = dir ? dir : "../shared/vectors";
  std::ifstream in(base + "/" + name);
  if (!in) throw std::runtime_error("cannot read vectors " + base + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

}  // namespace testing_support
