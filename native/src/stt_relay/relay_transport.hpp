#pragma once
// The connection under a relay session: TCP, or TLS over TCP for wss, with every completion bound to
// the session's strand. Errors: the socket's, as error codes to the handlers. Threads: the strand.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <utility>

namespace quenzar::relay {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

class Transport {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using TlsStream = boost::asio::ssl::stream<Socket>;

  explicit Transport(const Strand& strand) : strand_(strand), socket_(strand) {}

  const Strand& strand() const { return strand_; }

  // The TCP socket, under TLS once there is TLS.
  Socket& tcp() { return tls_ ? tls_->next_layer() : socket_; }

  bool secure() const { return tls_.has_value(); }

  // The TLS connection's handle, or null without TLS.
  SSL* tls_handle() { return tls_ ? tls_->native_handle() : nullptr; }

  // Puts TLS with `context` over the connected socket.
  TlsStream& add_tls(boost::asio::ssl::context context) {
    context_.emplace(std::move(context));
    return tls_.emplace(std::move(socket_), *context_);
  }

  template <class Buffers, class Handler>
  void async_write(const Buffers& buffers, Handler&& handler) {
    auto bound = boost::asio::bind_executor(strand_, std::forward<Handler>(handler));
    if (tls_)
      boost::asio::async_write(*tls_, buffers, std::move(bound));
    else
      boost::asio::async_write(socket_, buffers, std::move(bound));
  }

  template <class Buffer, class Handler>
  void async_read_some(const Buffer& buffer, Handler&& handler) {
    auto bound = boost::asio::bind_executor(strand_, std::forward<Handler>(handler));
    if (tls_)
      tls_->async_read_some(buffer, std::move(bound));
    else
      socket_.async_read_some(buffer, std::move(bound));
  }

  // Ends every operation in progress: each completes with an error.
  void close() {
    boost::system::error_code ignored;
    tcp().close(ignored);
  }

 private:
  Strand strand_;
  Socket socket_;
  std::optional<boost::asio::ssl::context> context_;
  std::optional<TlsStream> tls_;
};

}  // namespace quenzar::relay
