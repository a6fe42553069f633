// Building the JSON bodies of requests to the cloud service.
#pragma once

#include <string_view>

#include "vault_client/generic_json.hpp"

namespace cloud {

using client::member;

}  // namespace cloud
