// The cache's acquire, insert, release and clear: in-use marks, most-recent order and finalizing
// the oldest idle statement past the bound.
#include "sqlcipher/statement_cache.hpp"

#include <sqlite3.h>

namespace quenzar::addon::db {

StatementCache::Entry* StatementCache::acquire(std::string_view key) {
  auto found = index_.find(key);
  if (found == index_.end() || found->second->in_use) return nullptr;
  found->second->in_use = true;
  ++in_use_;
  return &*found->second;
}

StatementCache::Entry* StatementCache::insert_in_use(std::string key, sqlite3_stmt* statement) {
  order_.push_front(Entry{std::move(key), statement, true});
  // A second statement for a text whose entry is in use stays out of the index; release drops it.
  try {
    index_.try_emplace(order_.front().key, order_.begin());
  } catch (...) {
    // Out of memory: the cache stays as it was, and the statement is still the caller's.
    order_.pop_front();
    throw;
  }
  ++in_use_;
  return &order_.front();
}

void StatementCache::release(Entry* entry) {
  auto found = index_.find(entry->key);
  entry->in_use = false;
  --in_use_;
  if (found == index_.end() || &*found->second != entry) {
    for (auto it = order_.begin(); it != order_.end(); ++it) {
      if (&*it == entry) {
        sqlite3_finalize(it->statement);
        order_.erase(it);
        break;
      }
    }
    return;
  }
  order_.splice(order_.begin(), order_, found->second);
  while (idle_count() > kCapacity) {
    auto victim = std::prev(order_.end());
    while (victim->in_use) --victim;
    index_.erase(victim->key);
    sqlite3_finalize(victim->statement);
    order_.erase(victim);
  }
}

void StatementCache::clear() {
  for (Entry& entry : order_) sqlite3_finalize(entry.statement);
  index_.clear();
  order_.clear();
  in_use_ = 0;
}

bool StatementCache::holds_idle(std::string_view key) const {
  auto found = index_.find(key);
  return found != index_.end() && !found->second->in_use;
}

}  // namespace quenzar::addon::db
