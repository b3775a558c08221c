#pragma once
// Least-recently-used cache of compiled statements keyed by their trimmed SQL text. A statement in use is
// marked so and never handed out twice; when its use ends it becomes the most recently used entry, and
// only then, beyond 128 idle entries, the least recently used idle one is finalized.
#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

namespace quenzar::addon::db {

class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 128;

  struct Entry {
    std::string key;
    sqlite3_stmt* statement;
    bool in_use;
  };

  StatementCache() = default;
  StatementCache(StatementCache&& other) noexcept = default;
  StatementCache& operator=(StatementCache&&) = delete;
  StatementCache(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // The idle entry for `key`, now marked in use; null when there is none.
  Entry* acquire(std::string_view key);

  // Enters a freshly compiled statement, already in use. When it throws (out of memory) the cache is
  // unchanged and the statement still belongs to the caller.
  Entry* insert_in_use(std::string key, sqlite3_stmt* statement);

  // Ends a use: the entry becomes the most recently used; idle entries beyond capacity are finalized.
  void release(Entry* entry);

  // Finalizes every statement.
  void clear();

  // Idle entries only.
  std::size_t idle_count() const { return order_.size() - in_use_; }
  bool holds_idle(std::string_view key) const;

 private:
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
  std::size_t in_use_ = 0;
};

}  // namespace quenzar::addon::db
