// Browsing and editing the items of the open vault. Each command is one job
// with one engine call; every item rule (validation, revisions, ids, limits
// and their messages) is the engine's.
#include "desktop/local_commands.hpp"
#include "vault_client/local_vault_records.hpp"
#include "vault_client/page_results_local.hpp"

namespace desktop {

namespace {

// Both keys are required strings; an empty query or kind is passed to engine.list unchanged.
Answer list_entries_command(const CommandContext& context, const Args& args) {
  auto query = args.text("query");
  if (!query) return std::unexpected(query.error());
  auto kind = args.text("kind");
  if (!kind) return std::unexpected(kind.error());
  // The argument checks above all finish before the job starts, so a malformed call never reaches
  // the engine.
  auto rows = run_engine_job<std::vector<client::EntrySummary>>(
      *context.native, [&](Native&, client::Engine& engine) { return engine.list(*query, *kind); });
  return answer_outcome(rows);
}

// The id is a required string; an unknown id is reported by engine.get, not here.
Answer get_entry_command(const CommandContext& context, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  // Written inside the job, so the decrypted record never outlives it.
  return run_engine_job<core::SecretText>(
      *context.native, [&](Native&, client::Engine& engine) -> Outcome<core::SecretText> {
        auto item = engine.get(*id);
        if (!item) return std::unexpected(item.error());
        return record::write(*item);
      });
}

// A missing or null id reaches engine.save as an empty optional, while revision must be an
// unsigned integer.
Answer save_entry_command(const CommandContext& context, const Args& args) {
  auto id = args.optional_text("id");
  if (!id) return std::unexpected(id.error());
  auto revision = args.unsigned_integer("revision");
  if (!revision) return std::unexpected(revision.error());
  // The record is read and checked before any job runs, and is then moved into the job's lambda.
  auto item = args.record_of<core::Record>("record", "an item record");
  if (!item) return std::unexpected(item.error());
  auto saved = run_engine_job<std::string>(
      *context.native, [&, record = std::move(*item)](Native&, client::Engine& engine) {
        return engine.save(*id, *revision, record);
      });
  return answer_outcome(saved);
}

// Both id and revision are required; a missing one answers before the engine is touched.
Answer delete_entry_command(const CommandContext& context, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(id.error());
  auto revision = args.unsigned_integer("revision");
  if (!revision) return std::unexpected(revision.error());
  auto deleted = run_engine_job<void>(*context.native, [&](Native&, client::Engine& engine) {
    return engine.delete_item(*id, *revision);
  });
  return answer_outcome(deleted);
}

}  // namespace

// Each row is a name, a flag and the handler; the flag is false for all four rows.
std::vector<Command> item_commands() {
  return {
      {"list_entries", false, list_entries_command},
      {"get_entry", false, get_entry_command},
      {"save_entry", false, save_entry_command},
      {"delete_entry", false, delete_entry_command},
  };
}

}  // namespace desktop
