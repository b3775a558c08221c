#pragma once
// The key of the opening handshake and the checks of the server's 101 answer.
#include <optional>
#include <string>
#include <string_view>

namespace quenzar::relay {

// 16 random bytes in Base64.
std::string make_handshake_key();

// The Sec-WebSocket-Accept value that proves the server read `key`.
std::string expected_accept(std::string_view key);

// What is wrong with a 101 answer, or nullopt when it completes the upgrade. `unasked` tells whether
// it names an extension or subprotocol (none is ever offered).
std::optional<std::string> upgrade_response_problem(std::string_view upgrade, std::string_view connection,
                                                    std::string_view accept, bool unasked, std::string_view key);

}  // namespace quenzar::relay
