#pragma once
// A mutex around a value that remembers an internal fault: when a guard is left by an exception (a
// violated invariant while the value was being changed), the value may be half-updated, so every later
// lock is refused instead of handing it out.
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace quenzar::addon {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... A>
  explicit PoisonMutex(A&&... args) : value_(std::forward<A>(args)...) {}

  // Empty when the mark is set.
  std::optional<Guard> lock() {
    Guard guard(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  bool poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  // Access without the lock, for the owner's destructor when no other holder can exist.
  T& unguarded() { return value_; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace quenzar::addon
