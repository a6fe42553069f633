// Building the JSON bodies of requests to the cloud service.
#pragma once

#include <string_view>

#include "vault_core/record.hpp"

namespace cloud {

// One member of a request body, its key copied into wiping memory.
inline record::Value::Member member(std::string_view key, record::Value value) {
  return {record::Text(key.data(), key.size()), std::move(value)};
}

}  // namespace cloud
