/*
 * Turns JSON argument values into C++ values and words the error when one does not fit.
 * Decoder::find looks up a key, and the read_value overload chosen by the destination's type
 * checks the JSON type and fills the destination. An empty returned string means success; other
 * text is the reason, which lists and job targets prefix with the element index or field name on
 * the way out. bad_value_text then wraps such a reason in a Vietnamese sentence naming the key.
 * Text, numbers and booleans are not converted into one another.
 */
#include "app/commands_decode.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace app {

namespace {

// Counted in bytes, not characters, so accented text shows fewer than 40 letters.
constexpr size_t kShownStringBytes = 40;

std::string mismatch(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

// The replace handler substitutes invalid UTF-8; the default one would throw while an error text
// is being built.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Cuts a text to at most n bytes without splitting a UTF-8 sequence.
std::string shorten(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  // Since s is longer than n, s[end] is the first byte dropped. If it is a continuation byte, the
  // cut moves back to that character's lead byte: with n = 40 and a three-byte character at bytes
  // 39 to 41, 39 bytes stay. The ellipsis comes on top of n.
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end) + "…";
}

template <class T>
std::string read_list(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return mismatch(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    T item{};
    // Stops at the first bad element, leaving the earlier ones in out. ["a", 5] read as strings
    // gives "element 1: invalid type: integer `5`, expected a string".
    if (auto why = read_value(v[i], item); !why.empty()) return fmt::format("element {}: {}", i, why);
    out.push_back(std::move(item));
  }
  return {};
}

// Fields of a job target; `v` is null when the field is not given.
std::string target_text(const Json* v, const char* key, std::string& out) {
  if (!v) return fmt::format("missing field `{}`", key);
  if (auto why = read_value(*v, out); !why.empty()) return fmt::format("field `{}`: {}", key, why);
  return {};
}

std::string target_opt(const Json* v, const char* key, std::optional<std::string>& out) {
  // Reset first, so a missing, null or mistyped field never leaves an earlier value behind.
  out.reset();
  if (!v || v->is_null()) return {};
  std::string text;
  if (auto why = read_value(*v, text); !why.empty()) return fmt::format("field `{}`: {}", key, why);
  out = std::move(text);
  return {};
}

}  // namespace

std::string bad_value_text(std::string_view cmd, std::string_view key, ArgType wanted, std::string_view reason) {
  std::string_view need;
  switch (wanted) {
    case ArgType::Text:
      need = "cần một chuỗi chữ";
      break;
    case ArgType::Integer:
      need = "cần một số nguyên";
      break;
    case ArgType::Unsigned:
      need = "cần một số nguyên không âm";
      break;
    case ArgType::Number:
      need = "cần một số";
      break;
    case ArgType::Boolean:
      need = "cần đúng hoặc sai (true/false)";
      break;
    case ArgType::TextList:
      need = "cần một danh sách chuỗi chữ";
      break;
    case ArgType::IntegerList:
      need = "cần một danh sách số nguyên";
      break;
    case ArgType::Targets:
      need = "cần một danh sách người nhận";
      break;
    case ArgType::Groups:
      need = "cần một danh sách nhóm";
      break;
    case ArgType::Any:
    case ArgType::Record:
      need = "cần một bản ghi đúng dạng";
      break;
  }
  // The Vietnamese part says what is needed; the technical reason follows as the detail.
  return fmt::format("Giá trị của \"{}\" không hợp lệ: {}. Chi tiết: {}", key, need,
                     invalid_args_text(cmd, key, reason));
}

std::string missing_key_text(std::string_view cmd, std::string_view key) {
  return fmt::format("command {} missing required key {}", cmd, key);
}

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", dump(v));
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", dump(v));
    case Json::value_t::string:
      // Shortened before dumping, so the cut cannot fall inside an escape and the quotes stay
      // balanced.
      return fmt::format("string {}", dump(Json(shorten(v.get_ref<const std::string&>(), kShownStringBytes))));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string read_value(const Json& v, std::string& out) {
  if (!v.is_string()) return mismatch(v, "a string");
  out = v.get<std::string>();
  return {};
}

std::string read_value(const Json& v, int64_t& out) {
  // Must come before is_number_integer, which is also true for unsigned values:
  // 9223372036854775808 would otherwise be converted to int64_t without the range check. A float
  // such as 5.0 matches neither branch and is refused.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fmt::format("invalid value: integer `{}`, expected i64", u);
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return mismatch(v, "i64");
}

std::string read_value(const Json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  // A signed value can still be non-negative when the JSON was built in code from a signed
  // integer, so only the sign decides.
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < 0) return fmt::format("invalid value: integer `{}`, expected u64", i);
    out = static_cast<uint64_t>(i);
    return {};
  }
  return mismatch(v, "u64");
}

std::string read_value(const Json& v, double& out) {
  // Integers are accepted too; beyond 2^53 they may be rounded.
  if (!v.is_number()) return mismatch(v, "f64");
  double d = v.get<double>();
  // JSON text cannot carry these, but a value built in code can.
  if (!std::isfinite(d)) return "invalid value: not a finite number, expected f64";
  out = d;
  return {};
}

std::string read_value(const Json& v, bool& out) {
  if (!v.is_boolean()) return mismatch(v, "a boolean");
  out = v.get<bool>();
  return {};
}

std::string read_value(const Json& v, Json& out) {
  out = v;
  return {};
}

std::string read_value(const Json& v, cmd::Object& out) {
  if (!v.is_object()) return mismatch(v, "a map");
  out.value = v;
  return {};
}

std::string read_value(const Json& v, cmd::ObjectOrArray& out) {
  if (!v.is_object() && !v.is_array()) return mismatch(v, "a map or a sequence");
  out.value = v;
  return {};
}

std::string read_value(const Json& v, cmd::NewJobTarget& out) {
  static constexpr const char* keys[] = {"id", "name", "viaGroupId", "viaGroupName", "phone"};
  // Both forms are reduced to pointers into v in key order; null marks a field not given. Unknown
  // object keys are ignored, and an array of three leaves the last two fields absent.
  const Json* at[5] = {};
  if (v.is_object()) {
    for (size_t i = 0; i < 5; ++i) {
      auto it = v.find(keys[i]);
      if (it != v.end()) at[i] = &*it;
    }
  } else if (v.is_array()) {
    if (v.size() < 2 || v.size() > 5) return fmt::format("invalid length {}, expected 2 to 5 elements", v.size());
    for (size_t i = 0; i < v.size(); ++i) at[i] = &v[i];
  } else {
    return mismatch(v, "struct NewJobTarget");
  }
  // The braced list runs all five reads, in order, before the loop looks at a result. The first
  // error in field order is returned, though later fields may already be written.
  for (auto why : {target_text(at[0], keys[0], out.id), target_text(at[1], keys[1], out.name),
                   target_opt(at[2], keys[2], out.viaGroupId), target_opt(at[3], keys[3], out.viaGroupName),
                   target_opt(at[4], keys[4], out.phone)})
    if (!why.empty()) return why;
  return {};
}

std::string read_value(const Json& v, std::vector<std::string>& out) { return read_list(v, out); }
std::string read_value(const Json& v, std::vector<int64_t>& out) { return read_list(v, out); }
std::string read_value(const Json& v, std::vector<cmd::NewJobTarget>& out) { return read_list(v, out); }

std::string read_value(const Json& v, std::vector<db::FoundGroup>& out) {
  // Replaces out only on success; a failure passes on the parser's own text.
  auto groups = db::found_groups_from_json(v);
  if (!groups) return groups.error();
  out = std::move(groups).value();
  return {};
}

// A key holding null yields a pointer to that null, so callers can tell it from a missing key.
// Arguments that are not an object behave as if every key were missing.
const Json* Decoder::find(const char* key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string_view arg_type_name(ArgType t) {
  switch (t) {
    case ArgType::Text:
      return "text";
    case ArgType::Integer:
      return "integer";
    case ArgType::Unsigned:
      return "unsigned";
    case ArgType::Number:
      return "number";
    case ArgType::Boolean:
      return "boolean";
    case ArgType::Any:
      return "any";
    case ArgType::Record:
      return "record";
    case ArgType::TextList:
      return "text list";
    case ArgType::IntegerList:
      return "integer list";
    case ArgType::Targets:
      return "targets";
    case ArgType::Groups:
      return "groups";
  }
  return "?";
}

}  // namespace app
