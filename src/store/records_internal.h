#pragma once
// Helpers shared by the record sources only.
#include <optional>

#include <nlohmann/json.hpp>

namespace db::detail {

// An optional value as JSON: the value, or null when absent.
template <class T>
nlohmann::ordered_json nullable(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace db::detail
