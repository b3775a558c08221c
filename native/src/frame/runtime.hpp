#pragma once
// The addon's own multi-threaded asynchronous runtime, created on first use and kept for the process.
// Work started here never touches JavaScript values: it reports back through a deferred promise or a
// Node-API thread-safe function.
namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace quenzar::addon::runtime {

// Runs asynchronous tasks (sockets, timers, coroutines) on several worker threads.
boost::asio::io_context& io();

// Runs blocking work (a whole D-Bus conversation, a name look-up) so that no io() worker is held.
boost::asio::thread_pool& blocking_pool();

}  // namespace quenzar::addon::runtime
