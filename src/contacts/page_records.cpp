/*
 * Reads the elements of a JSON answer field by field and stops at the first value of the wrong
 * shape by throwing BadRecord. The caller first passes the answer through answer_array, then
 * builds a RecordReader for each element. The typed getters all look values up through find, so
 * they work alike on map elements and positional arrays. Problem texts name the element index and
 * key and use describe for the offending value.
 */
#include "contacts/page_records.h"

#include <limits>

#include <fmt/format.h>

namespace contacts {

namespace {

constexpr size_t kShownChars = 40;  // of a string value quoted in a problem

}  // namespace

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: {
      std::string s = v.get<std::string>();
      if (s.size() > kShownChars) {
        // The limit counts bytes. If byte 40 is a UTF-8 continuation byte the cut moves back to
        // the start of that character: with a three-byte character at bytes 39 to 41, 39 bytes are
        // kept.
        size_t cut = kShownChars;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s = s.substr(0, cut) + "…";
      }
      // Dumping adds the quotes and escapes. The replace handler matters because the default one
      // throws on invalid UTF-8, which would hide the problem being described.
      return "string " + Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

const Json& answer_array(const Json& answer) {
  if (!answer.is_array()) throw BadRecord("invalid type: " + describe(answer) + ", expected a sequence");
  return answer;
}

// The reader keeps a reference to the element and a span over the field names, so both must
// outlive it. An array shorter than the field list is accepted here; find then reports its missing
// tail as absent.
RecordReader::RecordReader(const Json& element, size_t index, std::span<const char* const> fields)
    : element_(element), index_(index), fields_(fields) {
  if (element.is_object()) return;
  if (element.is_array()) {
    if (element.size() > fields.size())
      throw BadRecord(fmt::format("element {}: invalid length {}, expected at most {} values", index, element.size(),
                                  fields.size()));
    return;
  }
  throw BadRecord(fmt::format("element {}: invalid type: {}, expected a map", index, describe(element)));
}

const Json* RecordReader::find(const char* key) const {
  if (element_.is_object()) {
    auto it = element_.find(key);
    return it == element_.end() ? nullptr : &*it;
  }
  for (size_t i = 0; i < fields_.size(); ++i)
    if (std::string_view(fields_[i]) == key) return i < element_.size() ? &element_[i] : nullptr;
  return nullptr;
}

void RecordReader::fail(const char* key, std::string_view expected, const Json& got) const {
  throw BadRecord(fmt::format("element {}: `{}`: invalid type: {}, expected {}", index_, key, describe(got), expected));
}

std::string RecordReader::text(const char* key) {
  const Json* v = find(key);
  if (!v) throw BadRecord(fmt::format("element {}: missing field `{}`", index_, key));
  if (!v->is_string()) fail(key, "a string", *v);
  return v->get<std::string>();
}

std::optional<std::string> RecordReader::opt_text(const char* key) {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) fail(key, "a string or null", *v);
  return v->get<std::string>();
}

std::string RecordReader::text_or(const char* key, std::string dflt) {
  const Json* v = find(key);
  if (!v) return dflt;
  if (!v->is_string()) fail(key, "a string", *v);
  return v->get<std::string>();
}

bool RecordReader::flag_or(const char* key, bool dflt) {
  const Json* v = find(key);
  if (!v) return dflt;
  if (!v->is_boolean()) fail(key, "a boolean", *v);
  return v->get<bool>();
}

int64_t RecordReader::int_or(const char* key, int64_t dflt) {
  const Json* v = find(key);
  if (!v) return dflt;
  // is_number_integer is also true for unsigned values, so this branch must come first. Otherwise
  // 9223372036854775808 would reach the signed conversion instead of being refused.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw BadRecord(fmt::format("element {}: `{}`: integer `{}` out of range for a 64-bit signed integer", index_,
                                  key, v->get<uint64_t>()));
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  if (!v->is_number_integer()) fail(key, "a 64-bit integer", *v);
  return v->get<int64_t>();
}

std::optional<int64_t> RecordReader::opt_int(const char* key) {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  // Null and absent are handled above, so the default 0 is never returned; int_or only adds the
  // type and range checks.
  return int_or(key, 0);
}

std::optional<Json> RecordReader::opt_any(const char* key) {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

}  // namespace contacts
