// The table of a settings reader's test: one configuration key stored (or left out) and the
// field the reader gives for it, compared as JSON so one table covers switches, numbers and
// texts. Header only; no shared state.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "base/json_text.hpp"

namespace vosketra::testing {

struct SettingsCase {
  std::string key;
  std::optional<Json> stored;  // nullopt: the key is missing
  Json expected;
};

// "key = value" or "key = (missing)", for a failed row.
inline std::string describe(const SettingsCase& row) {
  return row.key + " = " + (row.stored ? row.stored->dump() : "(missing)");
}

// An unset optional setting as "(none)".
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json("(none)");
}

// The field named `key` of a test's field table; a key the table lacks fails the test.
inline Json field_named(const std::map<std::string, Json>& fields, const std::string& key) {
  const auto found = fields.find(key);
  if (found == fields.end()) {
    ADD_FAILURE() << "no field for " << key;
    return nullptr;
  }
  return found->second;
}

}  // namespace vosketra::testing
