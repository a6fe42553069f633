// The engine's item rules use the library's Unicode helpers.
#pragma once

#include "vault_client/unicode_text.hpp"
