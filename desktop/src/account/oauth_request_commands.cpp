// Outside clients' device requests as the page's request cards answer them:
// listing and fetching, deciding, picking, creating and reviewing and saving
// an update. Request objects pass through as the service sent them; only
// "request_id" is read here, by the decision.
#include "desktop/account_road.hpp"
#include "desktop/local_commands.hpp"
#include "oauth_calls.hpp"
#include "vault_client/create_form.hpp"

namespace desktop {

namespace {

// Returned by the decision when the request is not an object, or its "request_id" is missing, not
// text or empty. This check comes before the decision is read, so a bad request with a bad
// decision reports this text.
inline constexpr std::string_view request_incomplete_text = "请求不完整。";
// Any decision other than exactly "deny" or "approve" lands here, so "Approve" or "deny " is
// refused.
inline constexpr std::string_view bad_decision_text = "决定不正确。";
inline constexpr std::string_view pick_first_text = "请先选择一条条目。";

// The arguments are ignored; the listing is a service read through service_value with
// account::list_reply_limit passed along, and its value goes back unchanged.
Answer account_oauth_requests_command(const AccountCall& call, const Args&) {
  return answer_outcome(call.job<record::Value>([](AccountJob& job) {
    return service_value(job, "oauth/device/requests", account::list_reply_limit);
  }));
}

// A missing or non-text requestId fails before any job runs.
Answer account_oauth_request_command(const AccountCall& call, const Args& args) {
  auto request_id = args.text("requestId");
  if (!request_id) return std::unexpected(request_id.error());
  return answer_outcome(call.job<record::Value>(
      [&](AccountJob& job) { return job.session->oauth_request(*request_id); }));
}

// Both arguments are checked before the job starts; inside it the request id is validated first,
// then the decision picks one of two paths.
Answer account_oauth_decide_command(const AccountCall& call, const Args& args) {
  auto request = args.value("request");
  if (!request) return std::unexpected(request.error());
  auto decision = args.text("decision");
  if (!decision) return std::unexpected(decision.error());
  return answer_outcome(call.job<void>([&](AccountJob& job) -> Outcome<void> {
    // A non-object request, or one without the key, leaves id null and so counts as incomplete.
    const record::Value* id = (*request)->is_object() ? (*request)->find("request_id") : nullptr;
    if (id == nullptr || !id->is_text() || id->text_view().empty()) {
      return std::unexpected(std::string(request_incomplete_text));
    }
    // Deny only posts the decision, and activity is recorded after the post succeeds, so a failed
    // post leaves the last activity untouched.
    if (*decision == "deny") {
      auto posted = job.session->oauth_decide(id->text_view(), "deny");
      if (!posted) return std::unexpected(std::move(posted.error()));
      job.state.record_activity(job.clock());
      return {};
    }
    // Approval carries the request out at once.
    if (*decision == "approve") {
      // Approve never calls oauth_decide here; it executes with no picked item, where execute_pick
      // passes the chosen id.
      return with_activity(job, job.session->oauth_execute_with(**request, std::nullopt));
    }
    return std::unexpected(std::string(bad_decision_text));
  }));
}

// The ranked candidates are wrapped as {"candidates": [...]}; a failure from the session passes
// through as is.
Answer account_oauth_pick_candidates_command(const AccountCall& call, const Args& args) {
  auto request = args.value("request");
  if (!request) return std::unexpected(request.error());
  return answer_outcome(call.job<record::Value>([&](AccountJob& job) -> Outcome<record::Value> {
    auto ranked = job.session->oauth_pick_candidates(**request);
    if (!ranked) return std::unexpected(std::move(ranked.error()));
    std::vector<record::Value::Member> reply;
    reply.push_back({record::Text("candidates"), record::Value::array(std::move(*ranked))});
    return record::Value::object(std::move(reply));
  }));
}

// This is the one row in this table with false as the road's second field. The body takes the
// session from unlocked() itself rather than using job.session.
Answer account_oauth_execute_pick_command(const AccountCall& call, const Args& args) {
  auto request = args.value("request");
  if (!request) return std::unexpected(request.error());
  auto picked = args.text("pickedItemId");
  if (!picked) return std::unexpected(picked.error());
  return answer_outcome(call.job<void>([&](AccountJob& job) -> Outcome<void> {
    // Before the session is looked at.
    if (picked->empty()) return std::unexpected(std::string(pick_first_text));
    // A closed session answers account_closed_text, after the empty pick has already been refused.
    auto* session = job.state.unlocked();
    if (session == nullptr) return std::unexpected(std::string(account_closed_text));
    return with_activity(job, session->oauth_execute_with(**request, *picked));
  }));
}

Answer account_oauth_create_save_command(const AccountCall& call, const Args& args) {
  auto request = args.value("request");
  if (!request) return std::unexpected(request.error());
  auto form_value = args.value("form");
  if (!form_value) return std::unexpected(form_value.error());
  // The form is parsed once, before the job runs, and the body captures it by reference.
  const auto form = account_session::CreateCardForm::from_json(**form_value);
  return answer_outcome(call.job<record::Value>([&](AccountJob& job) -> Outcome<record::Value> {
    auto created = with_activity(job, job.session->oauth_create_save(**request, form));
    if (!created) return std::unexpected(std::move(created.error()));
    std::vector<record::Value::Member> reply;
    // The reply takes the shape {"item_id": "...", "in_scope": true|false}, built from the created
    // result.
    reply.push_back({record::Text("item_id"), record::Value::text(created->item_id)});
    reply.push_back({record::Text("in_scope"), record::Value::boolean(created->in_scope)});
    return record::Value::object(std::move(reply));
  }));
}

// Unlike the save, the review records no activity and writes no journal; the session's value is
// returned unchanged.
Answer account_oauth_update_review_command(const AccountCall& call, const Args& args) {
  auto request = args.value("request");
  if (!request) return std::unexpected(request.error());
  return answer_outcome(call.job<record::Value>(
      [&](AccountJob& job) { return job.session->oauth_update_review(**request); }));
}

Answer account_oauth_update_save_command(const AccountCall& call, const Args& args) {
  auto request = args.value("request");
  if (!request) return std::unexpected(request.error());
  return answer_outcome(call.job<record::Value>([&](AccountJob& job) -> Outcome<record::Value> {
    auto saved = with_activity(job, job.session->oauth_update_save(**request));
    // The updated item's sync state survives a restart.
    if (saved) save_account_journal(job.state);
    // A failed save is returned without touching the journal.
    return saved;
  }));
}

// For listing, the idle rule runs and its answer is ignored; for answering, the idle rule is not
// run at all.
constexpr AccountRoad listing{AccountIdle::answer_ignored, true};
constexpr AccountRoad answering{AccountIdle::not_run, true};

constexpr AccountCommand rows[] = {
    {"account_oauth_requests", listing, account_oauth_requests_command},
    {"account_oauth_request", listing, account_oauth_request_command},
    {"account_oauth_decide", answering, account_oauth_decide_command},
    {"account_oauth_pick_candidates", answering, account_oauth_pick_candidates_command},
    // Its empty pick is refused before the session check.
    {"account_oauth_execute_pick",
     {AccountIdle::not_run, false},
     account_oauth_execute_pick_command},
    {"account_oauth_create_save", answering, account_oauth_create_save_command},
    {"account_oauth_update_review", answering, account_oauth_update_review_command},
    {"account_oauth_update_save", answering, account_oauth_update_save_command},
};

}  // namespace

// Turns the table into commands through account_commands.
std::vector<Command> oauth_request_commands() {
  return account_commands(rows);
}

}  // namespace desktop
