// The one handler for every page call: exact name matching against the
// command table, argument reading with the shell's argument errors, and one
// answer per call (a JSON text that resolves the page's promise, or a message
// that rejects it).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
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
  // A text that may be left out: an absent key and null both give none.
  Outcome<std::optional<std::string>> optional_text(std::string_view key) const;
  // A text argument that holds a secret (master passwords and the like).
  Outcome<core::SecretText> secret(std::string_view key) const;
  Outcome<bool> boolean(std::string_view key) const;
  // A flag that may be left out: an absent key and null both give none.
  Outcome<std::optional<bool>> optional_boolean(std::string_view key) const;
  Outcome<std::uint64_t> unsigned_integer(std::string_view key) const;
  // The value itself (any JSON type), for records read by their own tables.
  Outcome<const record::Value*> value(std::string_view key) const;
  // A record read by its schema, from an object or (where the schema allows
  // it) an array; `expected` names it in the wrong-type reason.
  template <record::HasSchema T>
  Outcome<T> record_of(std::string_view key, std::string_view expected) const;

  std::string missing(std::string_view key) const;
  std::string wrong_type(std::string_view key, const record::Value& found,
                         std::string_view expected) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  const record::Value* find(std::string_view key) const;
  std::string command_;
  const record::Value& object_;
};

namespace args_detail {

// Why a value of the right JSON type is not the record: the first member or
// element that the schema refuses.
template <record::HasSchema T>
std::string record_mismatch(const record::Value& value) {
  constexpr auto& fields = record::Schema<T>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  // Whether `v` reads as field I's type, for the field named `key` (index I).
  auto readable = [&]<std::size_t I>(const record::Value& v) {
    T probe{};
    return record::read_value(v, probe.*(std::get<I>(fields).member));
  };
  auto index_of = [&](std::string_view key) {
    std::size_t found = count;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(fields).key == key ? (found = I, true) : false) || ...);
    }
    (std::make_index_sequence<count>{});
    return found;
  };
  auto check = [&](std::size_t index, const record::Value& v) {
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I == index ? (ok = readable.template operator()<I>(v), true) : false) || ...);
    }
    (std::make_index_sequence<count>{});
    return ok;
  };
  auto key_at = [&](std::size_t index) {
    std::string_view key;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I == index ? (key = std::get<I>(fields).key, true) : false) || ...);
    }
    (std::make_index_sequence<count>{});
    return std::string(key);
  };
  auto required = [&](std::size_t index) {
    bool fails = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I == index ? (fails = std::get<I>(fields).absent == record::WhenAbsent::fails, true)
                         : false) ||
             ...);
    }
    (std::make_index_sequence<count>{});
    return fails;
  };

  std::array<bool, count> seen{};
  if (value.is_array()) {
    const auto& elements = value.elements();
    if (elements.size() > count) {
      return "invalid length " + std::to_string(elements.size()) + ", expected at most " +
             std::to_string(count) + " elements";
    }
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (!check(i, elements[i])) return "invalid value for field `" + key_at(i) + "`";
      seen[i] = true;
    }
  } else {
    for (const auto& member : value.members()) {
      const std::string_view key(member.key.data(), member.key.size());
      const std::size_t index = index_of(key);
      if (index == count) {
        if (record::Schema<T>::unknown_keys == record::UnknownKeys::ignored) continue;
        return "unknown field `" + std::string(key) + "`";
      }
      if (seen[index]) return "duplicate field `" + std::string(key) + "`";
      if (!check(index, member.value)) return "invalid value for field `" + std::string(key) + "`";
      seen[index] = true;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!seen[i] && required(i)) return "missing field `" + key_at(i) + "`";
  }
  return "invalid value";
}

}  // namespace args_detail

template <record::HasSchema T>
Outcome<T> Args::record_of(std::string_view key, std::string_view expected) const {
  auto v = value(key);
  if (!v) return std::unexpected(v.error());
  const record::Value& found = **v;
  if (!found.is_object() && !(found.is_array() && record::Schema<T>::array_form)) {
    return std::unexpected(wrong_type(key, found, expected));
  }
  T out{};
  if (!record::read_value(found, out)) {
    return std::unexpected(invalid(key, args_detail::record_mismatch<T>(found)));
  }
  return out;
}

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
