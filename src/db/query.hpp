#pragma once

// A SELECT on one table under construction: joins, conditions with bound
// arguments, order, offset, limit and the relations to preload afterwards.
// Only identifiers that the code itself supplies reach the SQL text; every value
// is a bound argument.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.hpp"
#include "util/error.hpp"

namespace db {

// `name` in double quotes, inner quotes doubled.
std::string QuoteIdent(std::string_view name);
// True for a plain identifier: ASCII letters, digits and underscores, not
// starting with a digit.
bool IsPlainIdent(std::string_view name);

class Query {
 public:
  explicit Query(std::string table) : table_(std::move(table)) {}

  const std::string& Table() const { return table_; }

  // A join clause, added once however often it is asked for.
  Query& Join(std::string clause);
  // A condition with `?` markers and their arguments; conditions are ANDed,
  // each in parentheses.
  Query& Where(std::string condition, Args args = {});
  // Order by one column of the listed table.
  Query& Order(std::string column, bool descending);
  Query& Offset(std::int64_t n);
  Query& Limit(std::int64_t n);
  Query& Preload(std::string relation);

  const std::vector<std::string>& Joins() const { return joins_; }
  const std::vector<std::string>& Conditions() const { return conditions_; }
  const std::vector<std::string>& Preloads() const { return preloads_; }
  const Args& Arguments() const { return args_; }
  const std::optional<std::string>& OrderColumn() const { return orderColumn_; }
  bool Descending() const { return descending_; }
  std::optional<std::int64_t> OffsetRows() const { return offset_; }
  std::optional<std::int64_t> LimitRows() const { return limit_; }

  // "SELECT <columns> FROM ..." with joins, conditions, order, limit and offset;
  // `args` receives the arguments in marker order. Fails for an order column that
  // is not a plain identifier.
  util::Result<std::string> SelectSql(std::string_view columns, Args& args) const;
  // "SELECT count(*) FROM ..." with joins and conditions only.
  std::string CountSql(Args& args) const;

 private:
  std::string fromAndWhere() const;

  std::string table_;
  std::vector<std::string> joins_;
  std::vector<std::string> conditions_;
  Args args_;
  std::optional<std::string> orderColumn_;
  bool descending_ = false;
  std::optional<std::int64_t> offset_;
  std::optional<std::int64_t> limit_;
  std::vector<std::string> preloads_;
};

}  // namespace db
