#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace db {

// One bound parameter. `secret` values are bound like any other but never
// appear in the statement trace.
struct Value {
  std::variant<std::monostate, std::int64_t, double, std::string> v;
  bool secret = false;

  static Value Null() { return Value{}; }
  static Value Int(std::int64_t i) { return Value{i, false}; }
  static Value Real(double d) { return Value{d, false}; }
  static Value Bool(bool b) { return Value{std::int64_t{b ? 1 : 0}, false}; }
  static Value Text(std::string s) { return Value{std::move(s), false}; }
  static Value Secret(std::string s) { return Value{std::move(s), true}; }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
};

using Args = std::vector<Value>;

}  // namespace db
