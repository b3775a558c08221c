#pragma once
// A server's JSON text rewritten for JavaScript without building a tree of values: compact, the members
// of every object in byte order of their keys (a key given twice keeps its last value), numbers and
// strings written as nlohmann's dump() writes them. A tree costs tens of times the text's size; this
// costs the output, sized exactly, and a few bytes per member of an object whose keys come unsorted;
// its time is linear in the text (objects' members are sorted by reference, each byte written once).
// Errors: a description of what is wrong and where (the output is then left as it was). Threads: any.
#include "frame/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace quenzar::relay {

// Texts above this are refused before parsing (the relay accepts messages of 64 MiB at most): it keeps
// every offset into the output within 32 bits.
inline constexpr std::size_t kMaxSortedJsonInput = 256u << 20;

// Appends the one JSON value of `text` (white space before and after allowed; no byte-order mark)
// nested at most `max_depth` levels of arrays and objects deep, growing `out` once, to leave room for
// `room_after` more bytes. Else why not.
addon::Checked append_sorted_json(std::string_view text, int max_depth, std::string& out, std::size_t room_after = 0);

}  // namespace quenzar::relay
