#pragma once
// Strict reading of the records a page method answers with (contacts,
// conversations, inbox items): every field has one JSON type, a wrong type, a
// missing required field, a fraction or an out-of-range number for an integer
// fails the whole answer with a description of the first problem. Keys that
// are not listed are ignored. An element may also be written as a JSON array
// of its values in field order; trailing optional values may be left out.
//
// The page's answer reaches the core already parsed, so a key given twice in
// the page's text has been folded into one before this reader sees it; the
// bridge scripts build their answers as objects, which cannot repeat a key.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace contacts {

using Json = nlohmann::ordered_json;

// The first problem found in a page answer.
struct BadRecord : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One element of a page answer, read by field name. Throws BadRecord.
class RecordReader {
 public:
  // `fields` lists the record's keys in array order.
  RecordReader(const Json& element, size_t index, std::span<const char* const> fields);

  std::string text(const char* key);                        // required string
  std::optional<std::string> opt_text(const char* key);     // string; absent or null: none
  std::string text_or(const char* key, std::string dflt);   // string; absent: dflt; null fails
  bool flag_or(const char* key, bool dflt);                  // boolean; absent: dflt; null fails
  int64_t int_or(const char* key, int64_t dflt);             // integer; absent: dflt; null fails
  std::optional<int64_t> opt_int(const char* key);          // integer; absent or null: none
  std::optional<Json> opt_any(const char* key);             // any value; absent or null: none

 private:
  // The value of `key`, or nullptr when the element does not give it.
  const Json* find(const char* key) const;
  [[noreturn]] void fail(const char* key, std::string_view expected, const Json& got) const;

  const Json& element_;
  size_t index_;
  std::span<const char* const> fields_;
};

// The elements of an answer that must be an array; throws BadRecord otherwise.
const Json& answer_array(const Json& answer);

// How a JSON value is named in a problem ("string \"5\"", "integer `5`", "map" ...).
std::string describe(const Json& v);

}  // namespace contacts
