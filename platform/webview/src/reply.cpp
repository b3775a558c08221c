// The reply a command handler answers through: answered exactly once, with a value, bytes, ordered
// JSON or an error, and "command ... not found" when dropped unanswered.
#include "platform/webview/src/reply_state.hpp"

#include <fmt/format.h>

namespace quenzar::fw {

Reply::State::~State() {
  // Runs when the last Reply sharing this state goes. The exchange skips delivery if an answer was
  // already given.
  if (!answered.exchange(true) && deliver) deliver(false, json(fmt::format("command {} not found", command)));
}

Reply::Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

void Reply::resolve(json value) const {
  // The exchange lets a single caller through even when copies of the Reply answer from several
  // threads; later answers are dropped without notice.
  if (state_ && !state_->answered.exchange(true)) state_->deliver(true, std::move(value));
}

void Reply::resolve_bytes(std::string bytes) const {
  if (!state_ || state_->answered.exchange(true)) return;
  if (state_->deliver_bytes) return state_->deliver_bytes(std::move(bytes));
  // Without a byte receiver the bytes travel as a JSON array: "A" followed by byte FF arrives as
  // [65,255]. Reading them as unsigned char keeps values from going negative.
  json numbers = json::array();
  numbers.get_ref<json::array_t&>().reserve(bytes.size());
  for (unsigned char b : bytes) numbers.push_back(b);
  state_->deliver(true, std::move(numbers));
}

void Reply::resolve_ordered(const ordered_json& value) const {
  if (!state_ || state_->answered.exchange(true)) return;
  // The text form keeps the member order, which converting to plain json loses. Invalid UTF-8 is
  // replaced while dumping, where the default would throw after the reply was already marked as
  // answered.
  if (state_->deliver_text)
    state_->deliver_text(true, value.dump(-1, ' ', false, json::error_handler_t::replace));
  else
    state_->deliver(true, json(value));
}

std::optional<std::string> Reply::refusal_for(std::size_t bytes) const {
  // No result means no objection, also when no room check is set.
  return state_ && state_->room_for ? state_->room_for(bytes) : std::nullopt;
}

void Reply::reject(json error) const {
  if (state_ && !state_->answered.exchange(true)) state_->deliver(false, std::move(error));
}

Reply make_reply(std::string command, std::function<void(bool ok, json value)> on_answer) {
  // The null byte receiver makes resolve_bytes fall back to an array of numbers.
  return make_reply(std::move(command), std::move(on_answer), nullptr);
}

Reply make_reply(std::string command, std::function<void(bool ok, json value)> on_answer,
                 std::function<void(std::string bytes)> on_bytes) {
  auto state = std::make_shared<Reply::State>();
  state->command = std::move(command);
  state->deliver = std::move(on_answer);
  state->deliver_bytes = std::move(on_bytes);
  return Reply(std::move(state));
}

json invalid_argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  return json(fmt::format("command {}: argument {} {}", command, key, problem));
}

}  // namespace quenzar::fw
