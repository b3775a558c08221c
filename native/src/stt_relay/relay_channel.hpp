#pragma once
// The command channel between an SttRelay object (one sender, kept in its slot) and its running
// session (one receiver). Unbounded, never blocks the sender, and lets the session be woken from the
// JavaScript thread without the session polling.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace quenzar::relay {

struct AudioCommand {
  std::vector<std::uint8_t> bytes;
};
struct CloseCommand {};
using RelayCommand = std::variant<AudioCommand, CloseCommand>;

struct ChannelState;

// Sending end. Moving it keeps the channel; destroying it closes the channel for the receiver,
// which still reads everything queued before.
struct CommandSender {
  std::shared_ptr<ChannelState> state;

  CommandSender() = default;
  explicit CommandSender(std::shared_ptr<ChannelState> s) : state(std::move(s)) {}
  CommandSender(CommandSender&&) noexcept = default;
  CommandSender& operator=(CommandSender&& other) noexcept;
  CommandSender(const CommandSender&) = delete;
  CommandSender& operator=(const CommandSender&) = delete;
  ~CommandSender();
};

struct CommandReceiver {
  std::shared_ptr<ChannelState> state;

  CommandReceiver() = default;
  explicit CommandReceiver(std::shared_ptr<ChannelState> s) : state(std::move(s)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&& other) noexcept;
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  ~CommandReceiver();
};

struct CommandChannel {
  CommandSender sender;
  CommandReceiver receiver;
};

CommandChannel make_command_channel();

// False when the receiver is gone; the command is then dropped.
bool send_command(CommandSender& sender, RelayCommand command);

// The same through the channel itself, for a sender's owner that sends without holding the lock that
// guards the sender (copying a large chunk there could fail for want of memory with the lock held).
bool send_command(const std::shared_ptr<ChannelState>& channel, RelayCommand command);

struct ChannelClosed {};
struct ChannelEmpty {};
using ReceiveResult = std::variant<RelayCommand, ChannelClosed, ChannelEmpty>;

ReceiveResult try_receive(CommandReceiver& receiver);

// What the receiver would find: nothing yet, commands, or the owner's wish to end the session (a
// Close queued, or every sender gone), which also counts as something to receive.
enum class Queued { Nothing, Commands, Close };

Queued queued(CommandReceiver& receiver);

// The wake-up handshake: arms a one-shot wake-up, called (on the sending thread) by the next send or
// by the sender going away, replacing any armed before, and answers what is queued already, under the
// same lock. A receiver that goes to sleep only on `nothing` can miss no command.
Queued arm_waker(CommandReceiver& receiver, std::function<void()> waker);

// Empty storage with room for an audio copy of `size` bytes, reusing the storage of chunks already sent: streaming
// then costs no allocation per chunk, and no memory moving between threads' heaps.
std::vector<std::uint8_t> take_buffer(const std::shared_ptr<ChannelState>& channel, std::size_t size);

// Hands the storage of a sent chunk back for take_buffer.
void recycle_buffer(CommandReceiver& receiver, std::vector<std::uint8_t>&& buffer);

// Drops everything queued and the armed waker; later sends fail.
void disconnect_receiver(CommandReceiver& receiver);

}  // namespace quenzar::relay
