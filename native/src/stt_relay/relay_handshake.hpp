#pragma once
// The key of the opening handshake and the checks of the server's 101 answer. Errors: a problem is
// returned as its description. Threads: any.
#include "frame/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quenzar::relay {

// 16 random bytes in Base64.
std::string make_handshake_key();

// The Sec-WebSocket-Accept value that proves the server read `key`.
std::string expected_accept(std::string_view key);

// Whether a 101 answer completes the upgrade, else what is wrong with it. `unasked` tells whether it
// names an extension or subprotocol (none is ever offered).
addon::Checked check_upgrade_response(std::string_view upgrade, std::string_view connection, std::string_view accept,
                                      bool unasked, std::string_view key);

inline constexpr std::size_t kMaxUpgradeAnswer = 16 * 1024;

struct AnswerIncomplete {};  // read more
struct AnswerAccepted {
  std::size_t size;  // of the answer; the bytes behind it are already frames
};
struct AnswerRefused {
  unsigned status;  // anything but 101
};
struct AnswerBroken {
  std::string problem;
};
using UpgradeAnswer = std::variant<AnswerIncomplete, AnswerAccepted, AnswerRefused, AnswerBroken>;

// Reads the server's answer to the upgrade request from all the bytes received so far.
UpgradeAnswer read_upgrade_answer(std::string_view received, std::string_view key);

}  // namespace quenzar::relay
