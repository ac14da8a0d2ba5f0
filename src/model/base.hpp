#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace model {

// What a hook may ask of the database: the persistence layer hands the hooks an
// implementation bound to the transaction of the insert, update or delete in progress.
class HookDB {
 public:
  virtual ~HookDB() = default;
  // Runs `sql` (a fixed statement of the model whose single result is a count) with `args`
  // bound in order to its "?" parameters.
  virtual util::Result<std::int64_t> QueryCount(std::string_view sql,
                                                std::initializer_list<std::string_view> args) = 0;
};

// A broken rule of a record: the validation error with `message`.
util::Status Invalid(const char* message);

// The delete hook's guard for a record others link to: the conflict error with
// `message` while `countLinks` (a count with one "?" for the ID) finds any link.
util::Status RefuseWhileLinked(HookDB& db, std::string_view countLinks, std::string_view id,
                               const char* message);

// The first fields of every persisted record.
struct BaseModel {
  std::string ID;             // canonical UUID text; empty until Init
  util::Instant DateCreated;  // UTC for model-made times
  util::Instant DateUpdated;

  // A new identifier and both time stamps set to one reading of the clock (UTC).
  void Init();
  // DateUpdated becomes now (UTC).
  void UpdateTimestamp();
  // Init when ID is empty. Not a persistence hook (takes no database handle).
  util::Status BeforeCreate();
  // UpdateTimestamp. Not a persistence hook.
  util::Status BeforeUpdate();
};

// Which persistence hooks a record has. The persistence layer calls the hook inside the
// operation's transaction and aborts the operation, unchanged, on an error.
template <class T>
concept HasCreateHook = requires(T& t, HookDB& db) {
  { t.BeforeCreate(db) } -> std::same_as<util::Status>;
};
template <class T>
concept HasUpdateHook = requires(T& t, HookDB& db) {
  { t.BeforeUpdate(db) } -> std::same_as<util::Status>;
};
template <class T>
concept HasDeleteHook = requires(T& t, HookDB& db) {
  { t.BeforeDelete(db) } -> std::same_as<util::Status>;
};

}  // namespace model
