#pragma once

// The generic repository over one record type and one filter type. Which
// listing capabilities the filter offers (Filterable, Pageable, Sortable) is
// found from its type; a filter may offer any subset.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.hpp"
#include "db/orm.hpp"
#include "repository/filter.hpp"
#include "util/ctx.hpp"
#include "util/error.hpp"

namespace repository {

template <class F>
concept Filterable = requires(db::Query q, const F* f) {
  { ApplyFilter(std::move(q), f) } -> std::same_as<db::Query>;
};
template <class F>
concept Pageable = requires(F& f) {
  { f.Pagination() } -> std::convertible_to<std::pair<std::int64_t, std::int64_t>>;
};
template <class F>
concept Sortable = requires(F& f) {
  { f.GetSorting().column } -> std::convertible_to<std::string_view>;
  { f.GetSorting().descending } -> std::convertible_to<bool>;
};

// A filter that offers none of the capabilities: every row, unpaged, in
// database order.
struct NoFilter {};

// Any T and F make a valid type (the untyped instance over std::any has a
// handle and no usable operation); the operations need a persisted T.
template <class T, class F>
class BaseRepository {
 public:
  explicit BaseRepository(db::DatabasePtr db, T modelType = {})
      : db_(std::move(db)), modelType_(std::move(modelType)) {}

  // Rows matching the filter's conditions; paging and sorting are not applied.
  util::Result<std::int64_t> Count(const util::Ctx& ctx, F& filter) requires db::Persisted<T> {
    db::Query q = query();
    if constexpr (Filterable<F>) q = ApplyFilter(std::move(q), &filter);
    std::int64_t n = 0;
    auto st = db_->Run(ctx, [&](db::Session& s) -> util::Status {
      auto r = db::Count(s, q);
      if (!r) return util::Fail(r.error());
      n = *r;
      return util::Ok();
    });
    if (!st) return util::Fail(util::Error::Wrap("error counting records", st.error()));
    return n;
  }

  util::Status Delete(const util::Ctx& ctx, std::string_view id) requires db::Persisted<T> {
    auto st = db_->Transaction(ctx, [&](db::Session& s) { return db::DeleteByID<T>(s, id); });
    if (!st) return util::Fail(util::Error::Wrap("error deleting record", st.error()));
    return util::Ok();
  }

  // Writes every column of the entity's row, addressed by its ID.
  util::Status Update(const util::Ctx& ctx, T& entity) requires db::Persisted<T> {
    auto st = db_->Transaction(ctx, [&](db::Session& s) { return db::Update(s, entity); });
    if (!st) return util::Fail(util::Error::Wrap("error updating record", st.error()));
    return util::Ok();
  }

  util::Status Insert(const util::Ctx& ctx, T& entity) requires db::Persisted<T> {
    auto st = db_->Transaction(ctx, [&](db::Session& s) { return db::Insert(s, entity); });
    if (!st) return util::Fail(util::Error::Wrap("error creating record", st.error()));
    return util::Ok();
  }

  // The row with this ID; nullopt and no error when there is none.
  util::Result<std::optional<T>> GetByID(const util::Ctx& ctx,
                                         std::string_view id) requires db::Persisted<T> {
    std::optional<T> found;
    auto st = db_->Run(ctx, [&](db::Session& s) -> util::Status {
      auto r = db::First<T>(s, byID(id));
      if (!r) return util::Fail(r.error());
      found = std::move(*r);
      return util::Ok();
    });
    if (!st) return util::Fail(util::Error::Wrap("error getting record by ID", st.error()));
    return found;
  }

  // ApplyFilter, then Pagination, then GetSorting, each when the filter offers it
  // (the order matters: the latter two normalise the filter in place).
  util::Result<std::vector<T>> GetAll(const util::Ctx& ctx, F& filter) requires db::Persisted<T> {
    db::Query q = query();
    if constexpr (Filterable<F>) q = ApplyFilter(std::move(q), &filter);
    if constexpr (Pageable<F>) {
      const auto [offset, limit] = filter.Pagination();
      q.Offset(offset).Limit(limit);
    }
    if constexpr (Sortable<F>) {
      const auto sorting = filter.GetSorting();
      q.Order(std::string(sorting.column), sorting.descending);
    }
    std::vector<T> rows;
    auto fn = [&](db::Session& s) -> util::Status {
      auto r = db::Find<T>(s, q);
      if (!r) return util::Fail(r.error());
      rows = std::move(*r);
      return util::Ok();
    };
    auto st = q.Preloads().empty() ? db_->Run(ctx, fn) : db_->Read(ctx, fn);
    if (!st) return util::Fail(util::Error::Wrap("error getting records", st.error()));
    return rows;
  }

 protected:
  static std::string table() requires db::Persisted<T> {
    return std::string(db::Record<T>::kTable.name);
  }
  static db::Query query() requires db::Persisted<T> { return db::Query(table()); }
  static db::Query byID(std::string_view id) requires db::Persisted<T> {
    return query().Where(db::QuoteIdent(table()) + ".\"id\" = ?",
                         {db::Value::Text(std::string(id))});
  }

 private:
  db::DatabasePtr db_;
  T modelType_;  // names the table; never read otherwise
};

}  // namespace repository
