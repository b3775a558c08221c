#pragma once
// Reads the output of `pw-dump --monitor`: a stream of JSON arrays of PipeWire objects, and keeps
// the set of nodes that are screen casts (GNOME's "meta-screen-cast-src", KDE's
// "kwin-screencast-*" video streams). It is read event by event and keeps only the members it
// needs, so memory stays bounded whatever the graph; nesting deeper than 128 levels, a malformed
// value or a value that is not an array ends the reading. Any thread.
#include <cstdint>
#include <functional>
#include <istream>
#include <set>

namespace quenzar::detection {

inline constexpr std::size_t kPwDumpMaxDepth = 128;

// Reads arrays from `in` until its end or a value that ends the reading; after each array,
// `watched` holds the screen-cast node ids and `on_array` is called. Returns the arrays read.
std::size_t read_pw_dump(std::istream& in, std::set<std::uint64_t>& watched, const std::function<void()>& on_array);

}  // namespace quenzar::detection
