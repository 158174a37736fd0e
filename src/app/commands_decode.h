#pragma once
// Reading command arguments out of the camelCase JSON object of a call.
//
// Each argument struct (commands_args.h) lists its keys in decoding order in
// `fields(d)`; a Decoder walks that list and stops at the first argument that
// cannot be read, keeping its error text. A std::optional field is optional:
// a missing key and JSON null both leave it empty. Members no argument reads
// are ignored.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands_args.h"
#include "shell/message.h"
#include "shell/shell.h"

namespace app {

using Json = nlohmann::ordered_json;

// "invalid args `{key}` for command `{cmd}`: {reason}" (the shell answers a
// repeated key with the same text).
using shell::invalid_args_text;
// "command {cmd} missing required key {key}"
std::string missing_key_text(std::string_view cmd, std::string_view key);
// How a JSON value is named in a mismatch ("string \"abc\"", "integer `5`", "map", ...).
std::string describe_json(const Json& v);

// Readers of one value: empty on success, else the mismatch description. A
// record type of another module gets its own `read_value(const Json&, T&)` in
// its namespace; the Decoder finds it by argument-dependent lookup.
std::string read_value(const Json& v, std::string& out);
std::string read_value(const Json& v, int64_t& out);
std::string read_value(const Json& v, uint64_t& out);
std::string read_value(const Json& v, double& out);
std::string read_value(const Json& v, bool& out);
std::string read_value(const Json& v, Json& out);
std::string read_value(const Json& v, cmd::Object& out);
std::string read_value(const Json& v, cmd::ObjectOrArray& out);
std::string read_value(const Json& v, cmd::NewJobTarget& out);
std::string read_value(const Json& v, std::vector<std::string>& out);
std::string read_value(const Json& v, std::vector<int64_t>& out);
std::string read_value(const Json& v, std::vector<cmd::NewJobTarget>& out);
std::string read_value(const Json& v, std::vector<db::FoundGroup>& out);

// What a command reads, in order (for the table's listing and tests).
enum class ArgType { Text, Integer, Unsigned, Number, Boolean, Any, Record, TextList, IntegerList, Targets, Groups };

struct ArgSpec {
  std::string key;
  ArgType type;
  bool optional;
};

std::string_view arg_type_name(ArgType t);

inline ArgType arg_type_of(std::string*) { return ArgType::Text; }
inline ArgType arg_type_of(int64_t*) { return ArgType::Integer; }
inline ArgType arg_type_of(uint64_t*) { return ArgType::Unsigned; }
inline ArgType arg_type_of(double*) { return ArgType::Number; }
inline ArgType arg_type_of(bool*) { return ArgType::Boolean; }
inline ArgType arg_type_of(Json*) { return ArgType::Any; }
inline ArgType arg_type_of(cmd::Object*) { return ArgType::Record; }
inline ArgType arg_type_of(cmd::ObjectOrArray*) { return ArgType::Record; }
inline ArgType arg_type_of(std::vector<std::string>*) { return ArgType::TextList; }
inline ArgType arg_type_of(std::vector<int64_t>*) { return ArgType::IntegerList; }
inline ArgType arg_type_of(std::vector<cmd::NewJobTarget>*) { return ArgType::Targets; }
inline ArgType arg_type_of(std::vector<db::FoundGroup>*) { return ArgType::Groups; }
// A named record with a reader of its own (found by argument-dependent lookup).
template <class T>
ArgType arg_type_of(T*) {
  return ArgType::Record;
}

// The answer to an argument that cannot be read: a Vietnamese line naming the
// key and what it must hold, then the decoder's English detail for the log
// ("invalid args `{key}` for command `{cmd}`: {reason}").
std::string bad_value_text(std::string_view cmd, std::string_view key, ArgType wanted, std::string_view reason);

class Decoder {
 public:
  Decoder(std::string_view cmd, const Json& args, const shell::Caller& caller)
      : cmd_(cmd), args_(args), caller_(caller) {}

  template <class T>
  void operator()(const char* key, T& out) {
    if (error_) return;
    const Json* v = find(key);
    if (!v) {
      fail(key, missing_key_text(cmd_, key));
      return;
    }
    if (auto why = read_value(*v, out); !why.empty()) fail_value<T>(key, why);
  }

  template <class T>
  void operator()(const char* key, std::optional<T>& out) {
    if (error_) return;
    const Json* v = find(key);
    if (!v || v->is_null()) {
      out.reset();
      return;
    }
    T value{};
    if (auto why = read_value(*v, value); !why.empty()) {
      fail_value<T>(key, why);
      return;
    }
    out = std::move(value);
  }

  // The calling view's label: never from the JSON object.
  void calling_view(std::string& out) { out = caller_.label; }

  const std::optional<std::string>& error() const { return error_; }

 private:
  const Json* find(const char* key) const;
  void fail(std::string_view key, std::string_view why) { error_ = invalid_args_text(cmd_, key, why); }
  template <class T>
  void fail_value(std::string_view key, std::string_view why) {
    error_ = bad_value_text(cmd_, key, arg_type_of(static_cast<T*>(nullptr)), why);
  }

  std::string_view cmd_;
  const Json& args_;
  const shell::Caller& caller_;
  std::optional<std::string> error_;
};

// Decodes A from a call's arguments; the error text of the first bad argument, if any.
template <class A>
std::optional<std::string> decode_args(std::string_view cmd, const Json& args, const shell::Caller& caller,
                                       A& out) {
  Decoder d(cmd, args, caller);
  out.fields(d);
  return d.error();
}

class SpecCollector {
 public:
  template <class T>
  void operator()(const char* key, T&) {
    specs.push_back({key, arg_type_of(static_cast<T*>(nullptr)), false});
  }
  template <class T>
  void operator()(const char* key, std::optional<T>&) {
    specs.push_back({key, arg_type_of(static_cast<T*>(nullptr)), true});
  }
  void calling_view(std::string&) {}

  std::vector<ArgSpec> specs;
};

template <class A>
std::vector<ArgSpec> arg_specs() {
  A a{};
  SpecCollector c;
  a.fields(c);
  return std::move(c.specs);
}

}  // namespace app
