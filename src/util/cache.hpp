#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace util {

// A process-local key/value store with an optional lifetime per entry. Values are
// shared, not copied: store a std::shared_ptr<const T> and readers get the same object.
class InMemoryCache {
 public:
  // Nanoseconds since the Unix epoch by the wall clock; replaceable in tests.
  using Clock = std::function<std::int64_t()>;

  InMemoryCache();
  explicit InMemoryCache(Clock clock) : now_(std::move(clock)) {}

  // Stores or replaces the entry; a duration of zero or less never expires.
  void Set(const std::string& key, std::any value, std::chrono::nanoseconds duration);
  // The value of a live entry (live up to and including its expiry moment).
  std::optional<std::any> Get(std::string_view key) const;
  void Delete(std::string_view key);
  // Removes every entry whose key begins with `prefix`.
  void DeletePrefix(std::string_view prefix);

  template <class T>
  std::shared_ptr<const T> GetAs(std::string_view key) const {
    auto v = Get(key);
    if (!v) return nullptr;
    auto* p = std::any_cast<std::shared_ptr<const T>>(&*v);
    return p == nullptr ? nullptr : *p;
  }

 private:
  struct CacheItem {
    std::any Value;
    std::int64_t Expiration = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Clock now_;
  std::unordered_map<std::string, CacheItem, Hash, std::equal_to<>> items_;
  mutable std::shared_mutex mu_;
};

std::shared_ptr<InMemoryCache> NewInMemoryCache();

}  // namespace util
