/*
 * Assembles SELECT and count statements from a Query whose builder methods only record joins,
 * conditions, arguments, order, paging and preloads. SelectSql and CountSql share the FROM and
 * WHERE text, and the arguments follow the order of their markers, with the paging markers last.
 */
#include "db/query.hpp"

#include <algorithm>

namespace db {

std::string QuoteIdent(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  for (char c : name) {
    // Doubling the quote keeps the name a single identifier: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

bool IsPlainIdent(std::string_view name) {
  // ASCII only, so "_id" passes while "9x", an empty name, or a name with a space or a dot fails.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Query& Query::Join(std::string clause) {
  // Duplicates are found by exact text, so the same join spelled differently is added twice.
  if (std::find(joins_.begin(), joins_.end(), clause) == joins_.end())
    joins_.push_back(std::move(clause));
  return *this;
}

Query& Query::Where(std::string condition, Args args) {
  conditions_.push_back(std::move(condition));
  // Arguments pile up across calls in condition order, which matches the marker order in the WHERE
  // text.
  for (auto& a : args) args_.push_back(std::move(a));
  return *this;
}

Query& Query::Order(std::string column, bool descending) {
  orderColumn_ = std::move(column);
  descending_ = descending;
  return *this;
}

Query& Query::Offset(std::int64_t n) {
  offset_ = n;
  return *this;
}

Query& Query::Limit(std::int64_t n) {
  limit_ = n;
  return *this;
}

Query& Query::Preload(std::string relation) {
  if (std::find(preloads_.begin(), preloads_.end(), relation) == preloads_.end())
    preloads_.push_back(std::move(relation));
  return *this;
}

std::string Query::fromAndWhere() const {
  std::string sql = " FROM " + QuoteIdent(table_);
  for (const auto& j : joins_) {
    sql += ' ';
    sql += j;
  }
  for (std::size_t i = 0; i < conditions_.size(); ++i) {
    // Each condition gets its own parentheses so an OR inside it cannot escape; two conditions
    // give " WHERE (a) AND (b)".
    sql += i == 0 ? " WHERE (" : " AND (";
    sql += conditions_[i];
    sql += ')';
  }
  return sql;
}

util::Result<std::string> Query::SelectSql(std::string_view columns, Args& args) const {
  std::string sql = "SELECT ";
  sql += columns;
  sql += fromAndWhere();
  // Overwrites whatever the caller passed, even when the order check below fails.
  args = args_;
  if (orderColumn_) {
    if (!IsPlainIdent(*orderColumn_))
      return util::Fail("invalid order column", util::ErrorKind::kValidation);
    sql += " ORDER BY " + QuoteIdent(table_) + "." + QuoteIdent(*orderColumn_);
    if (descending_) sql += " DESC";
  }
  // SQLite takes an OFFSET only after a LIMIT; -1 means no limit.
  if (limit_ || offset_) {
    sql += " LIMIT ?";
    // Offset 20 with no limit yields " LIMIT ? OFFSET ?" and appends -1, then 20.
    args.push_back(Value::Int(limit_.value_or(-1)));
  }
  if (offset_) {
    sql += " OFFSET ?";
    args.push_back(Value::Int(*offset_));
  }
  return sql;
}

std::string Query::CountSql(Args& args) const {
  args = args_;
  return "SELECT count(*)" + fromAndWhere();
}

}  // namespace db
