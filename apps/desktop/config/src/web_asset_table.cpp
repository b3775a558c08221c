// Look-ups in the embedded asset table: a file by its path (Brotli-decoded on demand) and the
// script hashes a page's policy is extended with.
#include "apps/desktop/config/web_asset_table.hpp"

#include <brotli/decode.h>

#include <memory>

namespace quenzar::config {
namespace {

template <class Entry>
const Entry* find_slot(const PerfectHashTable<Entry>& table, std::string_view key) {
  const auto slot = slot_index(hash_parts(table.hash_key, key), table.displacements, table.slots.size());
  if (!slot) return nullptr;
  const Entry& entry = table.slots[*slot];
  return entry.path == key ? &entry : nullptr;
}

}  // namespace

const WebAssetEntry* find_asset(const WebAssetTable& table, std::string_view path) {
  return find_slot(table.files, path);
}

std::optional<std::string> lookup_asset(const WebAssetTable& table, std::string_view path) {
  const WebAssetEntry* entry = find_asset(table, path);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->stored);
}

std::vector<PolicyHash> policy_hashes(const WebAssetTable& table, std::string_view page_path) {
  std::vector<PolicyHash> out(table.script_hashes.begin(), table.script_hashes.end());
  if (const PageHashes* page = find_slot(table.page_hashes, page_path)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

std::optional<std::string> brotli_decompress(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(stream.size());  // grows geometrically from the stored size as output arrives
  std::size_t avail_in = stream.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  for (;;) {
    // No output buffer of our own: the decoder keeps its output, which is taken and appended.
    std::size_t avail_out = 0;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, nullptr, nullptr);
    std::size_t chunk = 0;
    while (const std::uint8_t* data = BrotliDecoderTakeOutput(state.get(), &chunk)) {
      if (chunk == 0) break;
      out.append(reinterpret_cast<const char*>(data), chunk);
    }
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;  // bytes after the end of the stream
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated stream
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

}  // namespace quenzar::config
