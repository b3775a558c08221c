#pragma once
// Compile-time-built perfect hashing for exact-match maps keyed by text. Keys are split into
// buckets by one part of their hash; each bucket gets a displacement pair that sends all of
// its keys to free slots. A look-up is one hash, one slot and one comparison, with no probing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenzar::config {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

struct HashParts {
  std::uint32_t g = 0;   // picks the displacement pair
  std::uint32_t f1 = 0;  // scaled by d1
  std::uint32_t f2 = 0;  // added as is
};

HashParts hash_parts(std::uint64_t hash_key, std::string_view key);

// Slot for `parts`; nothing when the table has no slots or no displacement pairs.
std::optional<std::size_t> slot_index(const HashParts& parts, std::span<const Displacement> displacements,
                                      std::size_t slot_count);

// Result of the build step: the hash key, one pair per bucket, and for every slot the index
// (into the caller's key list) of the key that lives there.
struct PerfectHashLayout {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> key_at_slot;
};

struct PerfectHashError {
  std::string message;
};

// Deterministic: the same keys always give the same layout. Five keys per bucket on average.
std::variant<PerfectHashLayout, PerfectHashError> build_perfect_hash(std::span<const std::string> keys);

}  // namespace quenzar::config
