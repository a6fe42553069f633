// The strict conversion between a local vault's items and an unencrypted
// Bitwarden JSON document. The reader takes only what a local item can keep
// without loss and refuses the whole document otherwise.
#pragma once

#include <span>
#include <vector>

#include "vault_client/local_vault_records.hpp"
#include "vault_client/vault_files.hpp"
#include "vault_core/secret.hpp"

namespace portability {

// The largest number of items a document may carry.
inline constexpr std::size_t max_items = 1000;

// The document for these records (compact JSON, a fresh id per item).
client::Result<core::SecretText> to_bitwarden(std::span<const core::Record> records);

// The records a document holds, in document order; all or nothing.
client::Result<std::vector<core::Record>> from_bitwarden(std::span<const unsigned char> bytes);

}  // namespace portability
