#include "statement_cache.hpp"

#include <sqlite3.h>

namespace quenzar::addon::db {

sqlite3_stmt* StatementCache::take(std::string_view key) {
  auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  sqlite3_stmt* statement = found->second->second;
  auto entry = found->second;
  index_.erase(found);
  order_.erase(entry);
  return statement;
}

void StatementCache::put(std::string key, sqlite3_stmt* statement) {
  if (auto found = index_.find(key); found != index_.end()) {
    // Two uses of one text were running at once; keep the newer statement.
    sqlite3_finalize(found->second->second);
    auto entry = found->second;
    index_.erase(found);
    order_.erase(entry);
  }
  order_.emplace_front(std::move(key), statement);
  index_.emplace(order_.front().first, order_.begin());
  while (order_.size() > kCapacity) {
    index_.erase(order_.back().first);
    sqlite3_finalize(order_.back().second);
    order_.pop_back();
  }
}

void StatementCache::clear() {
  for (Entry& entry : order_) sqlite3_finalize(entry.second);
  index_.clear();
  order_.clear();
}

}  // namespace quenzar::addon::db
