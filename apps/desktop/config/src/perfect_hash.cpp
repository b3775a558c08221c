// Perfect-hash layouts for the asset table: buckets placed largest first, with a new hash key tried
// when no displacement fits.
#include "apps/desktop/config/perfect_hash.hpp"

#include "apps/desktop/config/siphash.hpp"

#include <algorithm>
#include <numeric>

namespace quenzar::config {

// Finds, for a fixed list of keys, a hash key and displacement pairs that send every key to a slot
// of its own. Each key is hashed once into three parts: one picks its bucket, and the other two
// are combined with that bucket's pair to give the slot. The builder tries a series of hash keys
// and returns the first layout in which every bucket could be placed. Look-up and builder repeat
// the same arithmetic, so a change to either must be made in both.
HashParts hash_parts(std::uint64_t hash_key, std::string_view key) {
  const Hash128 h = siphash13_128(0, hash_key, key);
  // For h.low 0x1111111122222222, g is 0x11111111 and f1 is 0x22222222. The upper half of h.high
  // is not used.
  return HashParts{static_cast<std::uint32_t>(h.low >> 32), static_cast<std::uint32_t>(h.low),
                   static_cast<std::uint32_t>(h.high)};
}

std::optional<std::size_t> slot_index(const HashParts& parts, std::span<const Displacement> displacements,
                                      std::size_t slot_count) {
  // Both sizes are used as divisors below, so an empty table has to leave here.
  if (slot_count == 0 || displacements.empty()) return std::nullopt;
  const Displacement& d = displacements[parts.g % displacements.size()];
  const std::uint32_t mixed = d.d2 + parts.f1 * d.d1 + parts.f2;  // wraps modulo 2^32 on purpose
  return mixed % slot_count;
}

namespace {

constexpr std::size_t kKeysPerBucket = 5;
constexpr int kHashKeyAttempts = 64;

// Advances the caller's state, so successive calls give different hash keys while a fixed seed
// keeps the sequence repeatable.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::optional<PerfectHashLayout> try_layout(std::span<const std::string> keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  // Rounds up, so 11 keys get 3 buckets and a single key still gets one.
  const std::size_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<HashParts> parts(n);
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) {
    parts[i] = hash_parts(hash_key, keys[i]);
    buckets[parts[i].g % bucket_count].push_back(i);
  }
  std::vector<std::size_t> bucket_order(bucket_count);
  std::iota(bucket_order.begin(), bucket_order.end(), 0);
  // Largest buckets first: they are the hardest to place once the table fills up.
  std::stable_sort(bucket_order.begin(), bucket_order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  PerfectHashLayout layout;
  layout.hash_key = hash_key;
  layout.displacements.assign(bucket_count, Displacement{});
  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  layout.key_at_slot.assign(n, kFree);
  // Slots claimed by the pair being tried, marked with a generation so they need no clearing.
  std::vector<std::uint64_t> tried_in(n, 0);
  // Raised before each pair is tried, so the initial zeros in tried_in never count as claimed.
  std::uint64_t generation = 0;
  std::vector<std::size_t> candidate;

  for (std::size_t b : bucket_order) {
    const auto& members = buckets[b];
    // An empty bucket keeps the pair {0, 0}. An unknown key that falls into it still gets a slot,
    // so a look-up has to compare the key found there.
    if (members.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++generation;
        candidate.clear();
        bool fits = true;
        for (std::size_t k : members) {
          // Same wrapping sum as in slot_index. With n = 7, d1 = 1, d2 = 2, f1 = 3 and f2 = 10 it
          // is 15, which gives slot 1.
          const std::uint32_t mixed = d2 + parts[k].f1 * d1 + parts[k].f2;
          const std::size_t slot = mixed % n;
          // A slot can be taken by an earlier bucket or by another key of this one; either rules
          // the pair out.
          if (layout.key_at_slot[slot] != kFree || tried_in[slot] == generation) {
            fits = false;
            break;
          }
          tried_in[slot] = generation;
          candidate.push_back(slot);
        }
        if (!fits) continue;
        // Written only once all members fit, so rejected pairs leave no trace in the layout.
        layout.displacements[b] = Displacement{d1, d2};
        for (std::size_t j = 0; j < members.size(); ++j) layout.key_at_slot[candidate[j]] = members[j];
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  // There are as many slots as keys and no slot is shared, so none is still marked free here.
  return layout;
}

}  // namespace

std::variant<PerfectHashLayout, PerfectHashError> build_perfect_hash(std::span<const std::string> keys) {
  if (keys.empty()) return PerfectHashLayout{};
  std::uint64_t seed = 0x51a7e5eedULL;
  for (int attempt = 0; attempt < kHashKeyAttempts; ++attempt) {
    if (auto layout = try_layout(keys, splitmix64(seed))) return std::move(*layout);
  }
  // Equal keys hash alike under every hash key and can never be separated, so a duplicate always
  // ends up here. Sorting a copy brings it next to its twin, to be named in the message.
  std::vector<std::string> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  const auto dup = std::adjacent_find(sorted.begin(), sorted.end());
  if (dup != sorted.end()) {
    return PerfectHashError{"cannot build a perfect hash table: the key \"" + *dup + "\" occurs twice"};
  }
  return PerfectHashError{"cannot build a perfect hash table for " + std::to_string(keys.size()) + " keys after " +
                          std::to_string(kHashKeyAttempts) + " hash keys"};
}

}  // namespace quenzar::config
