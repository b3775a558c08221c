#pragma once
// The program's web interface, embedded at build time: every file Brotli-compressed and keyed
// by its URL path in a perfect-hash table, plus the SHA-256 hashes of all scripts, which the
// content-security policy of every page is extended with. All of it is constant data; nothing
// is read from disk and nothing is allocated until a file is looked up.
#include "apps/desktop/config/perfect_hash.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenzar::config {

struct WebAssetEntry {
  std::string_view path;    // always begins with "/"
  std::string_view stored;  // one Brotli stream
};

enum class PolicyHashKind { Script, Style };

struct PolicyHash {
  PolicyHashKind kind = PolicyHashKind::Script;
  std::string_view source;  // "'sha256-<base64>'", quotes included
};

struct PageHashes {
  std::string_view path;
  std::span<const PolicyHash> hashes;
};

template <class Entry>
struct PerfectHashTable {
  std::uint64_t hash_key = 0;
  std::span<const Displacement> displacements;
  std::span<const Entry> slots;
};

struct WebAssetTable {
  PerfectHashTable<WebAssetEntry> files;
  std::span<const PolicyHash> script_hashes;  // ascending by source text (byte order)
  PerfectHashTable<PageHashes> page_hashes;
};

// The entry stored under exactly `path`, or nullptr.
const WebAssetEntry* find_asset(const WebAssetTable& table, std::string_view path);

// Decompressed bytes of the file at exactly `path`; nothing when absent or undecodable.
std::optional<std::string> lookup_asset(const WebAssetTable& table, std::string_view path);

// Every entry, in slot order.
inline std::span<const WebAssetEntry> asset_entries(const WebAssetTable& table) { return table.files.slots; }

// The script-hash list followed by the page's own list (nothing more for an unknown page).
std::vector<PolicyHash> policy_hashes(const WebAssetTable& table, std::string_view page_path);

// Decodes one whole Brotli stream; nothing on any decoding error or trailing garbage.
std::optional<std::string> brotli_decompress(std::string_view stream);

}  // namespace quenzar::config
