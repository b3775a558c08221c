#pragma once
// One WebSocket connection to the speech-to-text relay, from the upgrade to its single close event.
#include <optional>
#include <string>

#include "stt_relay/relay_channel.hpp"
#include "stt_relay/relay_event.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace quenzar::relay {

struct RelaySessionArgs {
  std::string url;
  std::string token;
  std::optional<std::string> session_id;
};

// Starts the session on `runtime` (host-name look-ups go to `blocking`) and returns at once.
// Everything it has to say goes to `sink` as event texts, ending with exactly one close event; the
// sink is dropped right after that event.
void run_relay_session(boost::asio::io_context& runtime, boost::asio::thread_pool& blocking, RelaySessionArgs args,
                       CommandReceiver commands, EventSink sink);

}  // namespace quenzar::relay
