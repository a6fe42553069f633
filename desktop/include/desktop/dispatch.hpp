// The one handler for every page call: exact name matching against the
// command table, argument reading with the shell's argument errors, and one
// answer per call (a JSON text that resolves the page's promise, or a message
// that rejects it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/jobs.hpp"
#include "desktop/native.hpp"
#include "vault_core/record.hpp"
#include "vault_core/secret.hpp"

namespace desktop {

class SharedDeepLinks;

// A JSON text for the page, or a message.
using Answer = Outcome<core::SecretText>;
using Resolver = std::function<void(Answer)>;

Answer answer_null();
Answer answer_json(const nlohmann::json& value);
Answer answer_text(std::string_view json_text);

// The managed values and the runtime that every command may take.
struct CommandContext {
  NativeHandle native;
  std::shared_ptr<SharedDeepLinks> deep_links;
  AppHandle window;  // the calling window
  Runtime* runtime = nullptr;
};

// The page's argument object of one call, read key by key in the command's
// order. Every failure is the shell's argument error naming key and command.
class Args {
 public:
  Args(std::string_view command, const record::Value& object)
      : command_(command), object_(object) {}

  Outcome<std::string> text(std::string_view key) const;
  // A text argument that holds a secret (master passwords and the like).
  Outcome<core::SecretText> secret(std::string_view key) const;
  Outcome<bool> boolean(std::string_view key) const;
  Outcome<std::uint64_t> unsigned_integer(std::string_view key) const;
  // The value itself (any JSON type), for records read by their own tables.
  Outcome<const record::Value*> value(std::string_view key) const;

  std::string missing(std::string_view key) const;
  std::string wrong_type(std::string_view key, const record::Value& found,
                         std::string_view expected) const;

 private:
  const record::Value* find(std::string_view key) const;
  std::string command_;
  const record::Value& object_;
};

struct Command {
  std::string_view name;
  bool synchronous = false;
  // Reads its arguments first, then does its work; called once per call.
  std::function<Answer(const CommandContext&, const Args&)> run;
};

class Dispatcher {
 public:
  explicit Dispatcher(std::vector<Command> table) : table_(std::move(table)) {}

  // False for a name that is not in the table (the shell then answers with
  // its own not-found error). Asynchronous commands start on the runtime and
  // answer later; synchronous ones answer before this returns.
  bool dispatch(std::string_view name, std::shared_ptr<const record::Value> args,
                CommandContext context, Resolver resolve) const;

  const Command* find(std::string_view name) const;

 private:
  std::vector<Command> table_;
};

// The program's commands.
std::vector<Command> command_table();

}  // namespace desktop
