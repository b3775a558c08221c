#pragma once
// Least-recently-used cache of compiled statements keyed by their trimmed SQL text. A statement is taken
// out while in use and put back when the use ends, so one compiled statement is never used twice at once.
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

struct sqlite3_stmt;

namespace quenzar::addon::db {

class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 128;

  StatementCache() = default;
  StatementCache(StatementCache&& other) noexcept = default;
  StatementCache& operator=(StatementCache&&) = delete;
  StatementCache(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // The cached statement for `key`, removed from the cache; null when there is none.
  sqlite3_stmt* take(std::string_view key);

  // Puts a statement back as the most recently used; finalizes the least recently used one beyond capacity.
  void put(std::string key, sqlite3_stmt* statement);

  // Finalizes every cached statement.
  void clear();

  std::size_t size() const { return order_.size(); }

 private:
  using Entry = std::pair<std::string, sqlite3_stmt*>;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace quenzar::addon::db
