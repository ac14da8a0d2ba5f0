/*
 * Keeps keys mapped to std::any values, each with an expiry stamp in nanoseconds from the injected
 * clock, behind one shared mutex. Get takes a shared lock so readers run together, while Set,
 * Delete and DeletePrefix take it exclusively. Expired entries are hidden by Get rather than
 * removed.
 */
#include "util/cache.hpp"

#include <mutex>

namespace util {

InMemoryCache::InMemoryCache()
    : now_([] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      }) {}

std::shared_ptr<InMemoryCache> NewInMemoryCache() { return std::make_shared<InMemoryCache>(); }

void InMemoryCache::Set(const std::string& key, std::any value, std::chrono::nanoseconds duration) {
  // The stamp is computed before locking. A 5 s duration at clock 1000 gives 5000001000, and 0
  // marks an entry that never expires.
  const std::int64_t expiration = duration.count() > 0 ? now_() + duration.count() : 0;
  std::unique_lock lock(mu_);
  items_.insert_or_assign(key, CacheItem{std::move(value), expiration});
}

std::optional<std::any> InMemoryCache::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  // A stale entry stays until it is replaced or deleted.
  if (it->second.Expiration > 0 && it->second.Expiration < now_()) return std::nullopt;
  return it->second.Value;
}

void InMemoryCache::Delete(std::string_view key) {
  std::unique_lock lock(mu_);
  auto it = items_.find(key);
  if (it != items_.end()) items_.erase(it);
}

void InMemoryCache::DeletePrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  // An empty prefix matches every key, which clears the whole cache.
  std::erase_if(items_, [&](const auto& item) { return std::string_view(item.first).starts_with(prefix); });
}

}  // namespace util
