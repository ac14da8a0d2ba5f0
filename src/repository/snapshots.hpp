#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace repository {

// Read results kept for one version of the database (db::Database::DataVersion):
// an entry is handed out only while the version it was read at is still the
// current one, so a hit is what the same read would return now. A new version
// drops every entry at once.
template <class T>
class Snapshots {
 public:
  explicit Snapshots(std::size_t capacity) : capacity_(capacity) {}

  // Null when there is no entry for this key and version. Entries are never
  // changed, so the value may be shared.
  std::shared_ptr<const T> Get(std::string_view key, std::uint32_t version) const {
    std::lock_guard lock(mu_);
    if (version != version_) return nullptr;
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }

  // `version` must have been taken before the read that produced `value`: a
  // write that lands during the read then changes the version and the entry is
  // never handed out.
  void Put(std::string_view key, std::uint32_t version, const T& value) {
    auto entry = std::make_shared<const T>(value);
    std::lock_guard lock(mu_);
    if (version != version_ || entries_.size() >= capacity_) {
      entries_.clear();
      version_ = version;
    }
    entries_.insert_or_assign(std::string(key), std::move(entry));
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::uint32_t version_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const T>, Hash, std::equal_to<>> entries_;
};

}  // namespace repository
