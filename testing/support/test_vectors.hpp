// Known-answer vectors of the standards the code implements (JSON files in
// testing/vectors).
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace testing_support {

// Reads <vectors folder>/<name>, e.g. "rfc5869.json". The folder comes from
// QUILLET_VECTORS_DIR (set by CTest), else it is the tree's own, seen from
// the project's root, where every test runs.
inline nlohmann::json load_vectors(const std::string& name) {
  const char* dir = std::getenv("QUILLET_VECTORS_DIR");
  const std::string base = dir ? dir : "testing/vectors";
  std::ifstream in(base + "/" + name);
  if (!in) throw std::runtime_error("cannot read vectors " + base + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

}  // namespace testing_support
