/*
 * Supplies the error values that model hooks return, and BaseModel's identifier and time-stamp
 * setup.
 */
#include "model/base.hpp"

#include "util/uuid.hpp"

namespace model {

util::Status Invalid(const char* message) {
  return util::Fail(message, util::ErrorKind::kValidation);
}

util::Status RefuseWhileLinked(HookDB& db, std::string_view countLinks, std::string_view id,
                               const char* message) {
  // A failed count is passed on unchanged; any count above zero, such as 2 links, refuses with
  // kConflict.
  auto count = db.QueryCount(countLinks, {id});
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count > 0) return util::Fail(message, util::ErrorKind::kConflict);
  return util::Ok();
}

void BaseModel::Init() {
  // One clock reading, so a new record's DateCreated equals its DateUpdated.
  const util::Instant now = util::Instant::NowUTC();
  ID = util::NewUUID();
  DateCreated = now;
  DateUpdated = now;
}

void BaseModel::UpdateTimestamp() {
  DateUpdated = util::Instant::NowUTC();
}

util::Status BaseModel::BeforeCreate() {
  if (ID.empty()) Init();
  return util::Ok();
}

util::Status BaseModel::BeforeUpdate() {
  UpdateTimestamp();
  return util::Ok();
}

}  // namespace model
