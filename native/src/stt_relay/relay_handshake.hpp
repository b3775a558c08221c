#pragma once
// The key of the opening handshake and the checks of the server's 101 answer. Errors: a problem is
// returned as its description. Threads: any.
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

// What is wrong with a 101 answer, or nullopt when it completes the upgrade. `unasked` tells whether
// it names an extension or subprotocol (none is ever offered).
std::optional<std::string> upgrade_response_problem(std::string_view upgrade, std::string_view connection,
                                                    std::string_view accept, bool unasked, std::string_view key);

inline constexpr std::size_t max_upgrade_answer = 16 * 1024;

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
