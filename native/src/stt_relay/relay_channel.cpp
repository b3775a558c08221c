// The command channel's shared state: a queue under a mutex, the close and sender-gone marks, the
// waker armed by the session, and the storage of sent chunks kept for reuse.
#include "stt_relay/relay_channel.hpp"

#include "platform/base/gcc_false_warnings.hpp"

#include <deque>
#include <mutex>

namespace quenzar::relay {

// Holds what both ends of a command channel share, with every field guarded by the one mutex.
// Sends append to the queue and fire the waker; the receiver pops from the front and sees the
// channel closed only once the queue is empty and the sender is gone. Wakers are moved out under
// the lock and called after it, since the mutex is not recursive and a waker may use the channel.
// Chunk storage travels the other way, through the spare list.
struct ChannelState {
  std::mutex mutex;
  std::deque<RelayCommand> queue;
  bool close_queued = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void()> waker;
  std::vector<std::vector<std::uint8_t>> spare;
};

namespace {

constexpr std::size_t kMaxSpareBuffers = 32;
constexpr std::size_t kMaxSpareCapacity = 64 * 1024;  // at most 2 MiB kept per session

// Called with the lock held.
Queued queued_locked(const ChannelState& state) {
  // Close outranks audio still queued ahead of it, and its mark is never cleared, so the answer
  // stays Close even after the command itself is popped.
  if (state.close_queued || state.sender_gone) return Queued::Close;
  return state.queue.empty() ? Queued::Nothing : Queued::Commands;
}

void close_sender(std::shared_ptr<ChannelState>& state) {
  // A moved-from sender has no state, so its destructor closes nothing.
  if (!state) return;
  std::function<void()> waker;
  {
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    waker = std::move(state->waker);
    // A moved-from std::function has an unspecified value; the explicit null keeps the wake-up
    // one-shot.
    state->waker = nullptr;
  }
  if (waker) waker();
  state.reset();
}

}  // namespace

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
  // Moving onto itself would otherwise close the very channel being kept.
  if (this != &other) {
    close_sender(state);
    state = std::move(other.state);
  }
  return *this;
}

CommandSender::~CommandSender() { close_sender(state); }

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept {
  if (this != &other) {
    disconnect_receiver(*this);
    state = std::move(other.state);
  }
  return *this;
}

CommandReceiver::~CommandReceiver() { disconnect_receiver(*this); }

CommandChannel make_command_channel() {
  auto state = std::make_shared<ChannelState>();
  return CommandChannel{CommandSender(state), CommandReceiver(state)};
}

bool send_command(const std::shared_ptr<ChannelState>& channel, RelayCommand command) {
  if (!channel) return false;
  std::function<void()> waker;
  {
    std::lock_guard lock(channel->mutex);
    // Checked under the lock disconnect_receiver takes, so no command can enter the queue after it
    // was emptied.
    if (channel->receiver_gone) return false;
    if (std::holds_alternative<CloseCommand>(command)) channel->close_queued = true;
    channel->queue.push_back(std::move(command));
    waker = std::move(channel->waker);
    channel->waker = nullptr;
  }
  if (waker) waker();
  return true;
}

bool send_command(CommandSender& sender, RelayCommand command) {
  return send_command(sender.state, std::move(command));
}

ReceiveResult try_receive(CommandReceiver& receiver) {
  if (!receiver.state) return ChannelClosed{};
  std::lock_guard lock(receiver.state->mutex);
  auto& queue = receiver.state->queue;
  if (!queue.empty()) {
    QUENZAR_GCC_FALSE_MAYBE_UNINITIALIZED_BEGIN
    RelayCommand command = std::move(queue.front());
    QUENZAR_GCC_FALSE_WARNING_END
    queue.pop_front();
    return command;
  }
  // Looked at only after the queue is empty: with two chunks queued when the sender goes, two
  // calls return them and the third returns ChannelClosed.
  if (receiver.state->sender_gone) return ChannelClosed{};
  return ChannelEmpty{};
}

Queued queued(CommandReceiver& receiver) {
  if (!receiver.state) return Queued::Close;
  std::lock_guard lock(receiver.state->mutex);
  return queued_locked(*receiver.state);
}

Queued arm_waker(CommandReceiver& receiver, std::function<void()> waker) {
  if (!receiver.state) return Queued::Close;
  std::function<void()> previous;  // destroyed after the lock is released
  std::lock_guard lock(receiver.state->mutex);
  previous.swap(receiver.state->waker);
  receiver.state->waker = std::move(waker);
  // Arming and looking share one lock: a command sent earlier shows in this answer, a later one
  // fires the new waker.
  return queued_locked(*receiver.state);
}

std::vector<std::uint8_t> take_buffer(const std::shared_ptr<ChannelState>& channel, std::size_t size) {
  std::vector<std::uint8_t> buffer;
  if (channel) {
    std::lock_guard lock(channel->mutex);
    auto& spare = channel->spare;
    // Only the last spare is tried: if it holds 4096 bytes and 8192 are wanted, it stays and the
    // reserve below allocates.
    if (!spare.empty() && spare.back().capacity() >= size) {
      buffer = std::move(spare.back());
      spare.pop_back();
    }
  }
  buffer.reserve(size);
  return buffer;
}

void recycle_buffer(CommandReceiver& receiver, std::vector<std::uint8_t>&& buffer) {
  if (!receiver.state || buffer.capacity() == 0 || buffer.capacity() > kMaxSpareCapacity) return;
  std::vector<std::uint8_t> kept = std::move(buffer);
  // Clearing drops the bytes but keeps the capacity, which is what gets reused.
  kept.clear();
  std::lock_guard lock(receiver.state->mutex);
  if (receiver.state->spare.size() < kMaxSpareBuffers) receiver.state->spare.push_back(std::move(kept));
}

void disconnect_receiver(CommandReceiver& receiver) {
  if (!receiver.state) return;
  std::deque<RelayCommand> dropped;
  std::vector<std::vector<std::uint8_t>> spare;
  std::function<void()> waker;
  {
    std::lock_guard lock(receiver.state->mutex);
    receiver.state->receiver_gone = true;
    dropped.swap(receiver.state->queue);
    spare.swap(receiver.state->spare);
    waker = std::move(receiver.state->waker);
    receiver.state->waker = nullptr;
  }
  // Done after the lock is released, as this may free the state and its mutex.
  receiver.state.reset();
}

}  // namespace quenzar::relay
