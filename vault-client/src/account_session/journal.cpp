// account-journal.json: the personal vault's sync state between sign-ins.
#include <unistd.h>

#include "vault_client/account_session.hpp"
#include "vault_client/platform_file.hpp"

namespace account_session {

namespace {
std::unexpected<Code> fail(std::string_view code) {
  return std::unexpected(Code(code));
}
}  // namespace

Result<AccountJournal> load_journal(const std::filesystem::path& path) {
  // A private regular file of this user, read up to a bound far above any
  // real journal (one envelope per item).
  auto fd = platform::open_existing(path, true);
  if (!fd) return fail("journal_read_failed");
  auto bytes = platform::read_bounded(fd->get(), journal_limit);
  if (!bytes) return fail("journal_read_failed");
  auto journal = record::read<AccountJournal>(bytes->span());
  if (!journal) return fail("journal_decode_failed");
  return std::move(*journal);
}

Result<void> save_journal(const std::filesystem::path& path, const AccountJournal& journal) {
  const core::SecretText text = record::write(journal);
  if (text.size() > journal_limit) return fail("journal_encode_failed");
  std::filesystem::path temporary = path.filename();
  temporary.replace_extension("tmp");
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto replaced = platform::replace_private_file(
      dir, path.filename().string(),
      {reinterpret_cast<const unsigned char*>(text.data()), text.size()}, temporary.string());
  if (!replaced) return fail("journal_write_failed");
  return {};
}

}  // namespace account_session
