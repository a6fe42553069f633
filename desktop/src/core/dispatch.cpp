/*
 * Builds the JSON answers that commands return and reads typed arguments out of a call's argument
 * value, then runs a named command either on the calling thread or on the runtime's pool.
 * Dispatcher::find picks a row from table_, and dispatch copies that row into a job which wraps
 * the shared argument value in Args and hands exactly one Answer to the resolver, even when
 * reading arguments or the command itself throws. Every Args accessor goes through find and value,
 * and every error it reports is built by invalid, so each message names both the key and the
 * command.
 */
#include "desktop/dispatch.hpp"

#include <nlohmann/json.hpp>

namespace desktop {

// The literal JSON null, for commands that have nothing to return.
Answer answer_null() {
  return core::SecretText("null");
}

// Serialising can throw (nlohmann's dump does so on a string that is not UTF-8), so the failure
// becomes an error answer instead of leaving the call.
Answer answer_json(const nlohmann::json& value) {
  try {
    return core::SecretText(value.dump());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The text is taken as JSON that is already valid; nothing here parses or checks it.
Answer answer_text(std::string_view json_text) {
  return core::SecretText(json_text);
}

namespace {

// Names only the kind of value for error messages; both integer kinds read as "integer", so the
// sign is never revealed either.
std::string_view type_name(const record::Value& v) {
  using T = record::Value::Type;
  switch (v.type()) {
    case T::null:
      return "null";
    case T::boolean:
      return "boolean";
    case T::unsigned_integer:
    case T::negative_integer:
      return "integer";
    case T::number:
      return "floating point";
    case T::text:
      return "string";
    case T::array:
      return "sequence";
    case T::object:
      return "map";
  }
  // Reached only if type() returns a value outside the listed enumerators.
  return "value";
}

}  // namespace

// An argument value that is not an object, such as an array or null, behaves as if every key were
// missing.
const record::Value* Args::find(std::string_view key) const {
  return object_.is_object() ? object_.find(key) : nullptr;
}

// For key "id" in command "get_entry" this gives "invalid args `id` for command `get_entry`:
// command get_entry missing required key id".
std::string Args::missing(std::string_view key) const {
  return invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

std::string Args::wrong_type(std::string_view key, const record::Value& found,
                             std::string_view expected) const {
  // The found value itself is never repeated: it may be a password.
  return invalid(key, "invalid type: " + std::string(type_name(found)) + ", expected " +
                          std::string(expected));
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(reason);
}

// Tests presence only: a key holding null is found, so the required accessors below report it as
// invalid type "null" rather than as missing.
Outcome<const record::Value*> Args::value(std::string_view key) const {
  const record::Value* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  return v;
}

Outcome<std::string> Args::text(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_text()) return std::unexpected(wrong_type(key, **v, "a string"));
  return std::string((*v)->text_view());
}

// Missing and null both give an empty optional; only a value of some other type is an error.
Outcome<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const record::Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_text()) return std::unexpected(wrong_type(key, *v, "a string or null"));
  return std::string(v->text_view());
}

// The same checks as text, but the copy goes straight into a SecretText.
Outcome<core::SecretText> Args::secret(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_text()) return std::unexpected(wrong_type(key, **v, "a string"));
  return core::SecretText((*v)->text_view());
}

Outcome<bool> Args::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(wrong_type(key, **v, "a boolean"));
  return (*v)->as_boolean();
}

Outcome<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  const record::Value* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) return std::unexpected(wrong_type(key, *v, "a boolean or null"));
  return v->as_boolean();
}

// Only the unsigned_integer kind passes, so -1 is refused as "integer" and 3.0 as "floating
// point".
Outcome<std::uint64_t> Args::unsigned_integer(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  if ((*v)->type() != record::Value::Type::unsigned_integer) {
    return std::unexpected(wrong_type(key, **v, "an unsigned integer"));
  }
  return (*v)->as_unsigned();
}

// A linear scan in table order; if a name appears twice, the later row is never reached.
const Command* Dispatcher::find(std::string_view name) const {
  // Exact bytes only: no case folding, trimming or prefixes.
  for (const auto& command : table_) {
    if (command.name.size() == name.size() && command.name == name) return &command;
  }
  return nullptr;
}

// Returns false only for an unknown name, and then resolve is never called; otherwise resolve is
// called once, before returning when the job runs inline or later from a pool thread.
bool Dispatcher::dispatch(std::string_view name, std::shared_ptr<const record::Value> args,
                          CommandContext context, Resolver resolve) const {
  const Command* command = find(name);
  if (command == nullptr) return false;
  // The job keeps its own copy of the row: it may still be queued when the
  // dispatcher goes away (the window closed while calls were pending).
  auto run = [command = *command, args = std::move(args), context, resolve = std::move(resolve)] {
    Answer answer = std::unexpected(std::string(job_lost_text));
    // Any exception from building Args or from the command becomes job_lost_text, so the caller
    // still gets an answer.
    try {
      Args reader(command.name, *args);
      answer = command.run(context, reader);
    } catch (...) {
      answer = std::unexpected(std::string(job_lost_text));
    }
    // Outside the try: an exception from resolve itself reaches the inline caller or is swallowed
    // by the pool thread's own catch.
    resolve(std::move(answer));
  };
  // Commands marked synchronous, and every call made without a runtime, run inline on the caller's
  // thread.
  if (command->synchronous || context.runtime == nullptr) {
    run();
  } else {
    context.runtime->spawn(std::move(run));
  }
  return true;
}

}  // namespace desktop
