#include "model/base.hpp"

#include "util/uuid.hpp"

namespace model {

void BaseModel::Init() {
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
