#include "conn/tls_conn.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "base/buffer_pool.hpp"
#include "conn/tcp_conn.hpp"

namespace larchmoor::conn {
namespace {

// Room for four full TLS records (16 KiB of data and at most 256 bytes of framing each): what
// one write hands to OpenSSL becomes one send, and one receive takes in up to four records.
constexpr std::size_t kChunkSize = 4 * (16384 + 256) + 1024;
// Plain bytes encrypted per write: four full records.
constexpr std::size_t kMaxWrite = 4 * 16384;
// Chunks kept for the next busy connection; the rest are freed.
constexpr std::size_t kIdleChunks = 32;

// Never destroyed: connections may end after exit.
BufferPool& chunks() {
  static BufferPool* pool = new BufferPool(kChunkSize, kIdleChunks);
  return *pool;
}

}  // namespace

// The BIO through which OpenSSL reads from in_ and writes to out_ of its connection. Writes
// always succeed (out_ grows if ever needed); reads ask to be retried when in_ is empty, and
// the reader then receives more or reports the end of the stream itself.
struct TlsBio {
  static TlsConn& conn(BIO* bio) { return *static_cast<TlsConn*>(BIO_get_data(bio)); }

  static void take(TlsConn::Chunk& c) {
    c.data = chunks().Take();
    c.capacity = kChunkSize;
    c.begin = c.end = 0;
  }

  static void release(TlsConn::Chunk& c) {
    if (c.data && c.capacity == kChunkSize) chunks().Give(std::move(c.data));
    c.data.reset();
    c.capacity = c.begin = c.end = 0;
  }

  // Makes room for n more bytes at the end of c.
  static void room(TlsConn::Chunk& c, std::size_t n) {
    if (!c.data) take(c);
    if (c.capacity - c.end >= n) return;
    const std::size_t held = c.size();
    if (held + n <= c.capacity) {
      std::memmove(c.data.get(), c.data.get() + c.begin, held);
    } else {
      const std::size_t capacity = std::max(2 * c.capacity, held + n);
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
      std::memcpy(bigger.get(), c.data.get() + c.begin, held);
      release(c);
      c.data = std::move(bigger);
      c.capacity = capacity;
    }
    c.begin = 0;
    c.end = held;
  }

  static int write(BIO* bio, const char* data, std::size_t n, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    TlsConn::Chunk& out = conn(bio).out_;
    room(out, n);
    std::memcpy(out.data.get() + out.end, data, n);
    out.end += n;
    *written = n;
    return 1;
  }

  static int read(BIO* bio, char* data, std::size_t n, std::size_t* got) {
    BIO_clear_retry_flags(bio);
    TlsConn::Chunk& in = conn(bio).in_;
    *got = 0;
    if (in.size() == 0) {
      BIO_set_retry_read(bio);
      return 0;
    }
    const std::size_t k = std::min(n, in.size());
    std::memcpy(data, in.data.get() + in.begin, k);
    in.begin += k;
    *got = k;
    return 1;
  }

  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static const BIO_METHOD* m = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "conn buffers");
      BIO_meth_set_write_ex(m, write);
      BIO_meth_set_read_ex(m, read);
      BIO_meth_set_ctrl(m, ctrl);
      BIO_meth_set_create(m, create);
      return m;
    }();
    return m;
  }
};

void InitTls() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first initialisation decides: once this has run, no later implicit one loads a
    // configuration file either.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  });
}

TlsConn::TlsConn(tcp::socket socket, std::shared_ptr<asio::ssl::context> settings)
    : owner_(socket.get_executor()),
      settings_(std::move(settings)),
      socket_(std::move(socket)),
      sent_(owner_),
      deadline_(owner_, [this] {
        error_code ignored;
        socket_.cancel(ignored);
        sent_.cancel();
      }) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  // Never expires: waits on it end when a flush ends, by cancellation.
  sent_.expires_at(Clock::time_point::max());
  ssl_ = SSL_new(settings_->native_handle());
  if (ssl_ == nullptr) throw std::bad_alloc();
  BIO* bio = BIO_new(TlsBio::method());
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_connect_state(ssl_);
  // OpenSSL's own record buffers are given back while the connection is idle.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
}

TlsConn::~TlsConn() {
  SSL_free(ssl_);
  TlsBio::release(in_);
  TlsBio::release(out_);
}

awaitable<error_code> TlsConn::Handshake() {
  if (deadline_.Passed()) co_return asio::error::timed_out;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    const int kind = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    const bool waiting = kind == SSL_ERROR_WANT_READ;
    const error_code failed = r == 1 || waiting ? error_code() : sslError(kind);
    // Our part of the exchange (or the alert that ends it) goes out first.
    if (out_.size() > 0) {
      if (error_code ec = co_await flush(); ec && !failed) co_return ec;
    }
    if (!waiting) co_return failed;
    error_code ec;
    while (!receive(ec)) {
      if (ec == asio::error::eof) co_return asio::ssl::error::stream_truncated;
      if (ec != asio::error::would_block) co_return ec;
      if (ec = co_await waitReadable(); ec) co_return ec;
    }
  }
}

void TlsConn::Close() {
  error_code ignored;
  socket_.close(ignored);
  sent_.cancel();
}

void TlsConn::Rebind(executor_type owner) {
  // Nothing is pending (no flush, no wait): the OpenSSL session and the buffers belong to no
  // thread, so only the socket and the timers move to the new owner's context.
  MoveToContext(socket_, owner);
  if (!SameContext(sent_.get_executor(), owner)) {
    sent_ = asio::steady_timer(owner, Clock::time_point::max());
  }
  owner_ = owner;
  deadline_.Rebind(std::move(owner));
}

tcp::endpoint TlsConn::LocalAddr() const {
  error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? tcp::endpoint() : ep;
}

tcp::endpoint TlsConn::RemoteAddr() const {
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? tcp::endpoint() : ep;
}

// Reads and writes are done at once where the socket allows, and completed through the
// executor; a coroutine takes over only when one has to wait.
void TlsConn::readSome(asio::mutable_buffer buffer, IoHandler handler) {
  if (deadline_.Passed()) return completeLater(std::move(handler), asio::error::timed_out, 0);
  std::size_t got = 0;
  error_code ec;
  const bool done = buffer.size() == 0 || readNow(buffer, got, ec);
  if (done && out_.size() == 0) {
    if (in_.size() == 0) TlsBio::release(in_);
    return completeLater(std::move(handler), got > 0 ? error_code() : ec, got);
  }
  launch(read(buffer, got, ec, done), std::move(handler));
}

void TlsConn::writeSome(asio::const_buffer buffer, IoHandler handler) {
  if (deadline_.Passed()) return completeLater(std::move(handler), asio::error::timed_out, 0);
  if (buffer.size() == 0) return completeLater(std::move(handler), error_code(), 0);
  if (send_error_) return completeLater(std::move(handler), send_error_, 0);
  // A flush of the reader's is under way: this write queues behind it.
  if (sending_) return launch(write(buffer, std::nullopt), std::move(handler));
  std::size_t written = 0;
  error_code ec;
  if (!encrypt(buffer, written, ec)) return completeLater(std::move(handler), ec, 0);
  sendNow(ec);
  if (ec == asio::error::would_block) return launch(write(buffer, written), std::move(handler));
  completeLater(std::move(handler), ec, ec ? 0 : written);
}

void TlsConn::launch(awaitable<IoResult> op, IoHandler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = asio::get_associated_executor(handler, owner_);
  asio::co_spawn(owner_, std::move(op),
                 asio::bind_cancellation_slot(
                     slot, asio::bind_executor(ex, [handler = std::move(handler)](
                                                       std::exception_ptr e, IoResult r) mutable {
                       if (e) std::rethrow_exception(e);
                       std::move(handler)(r.first, r.second);
                     })));
}

void TlsConn::watchIdle(WatchHandler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto ex = asio::get_associated_executor(handler, owner_);
  asio::co_spawn(
      owner_, watch(),
      asio::bind_cancellation_slot(
          slot, asio::bind_executor(ex, [handler = std::move(handler)](std::exception_ptr e,
                                                                       error_code ec) mutable {
            if (e) std::rethrow_exception(e);
            std::move(handler)(ec);
          })));
}

awaitable<error_code> TlsConn::watch() {
  // A cancellation is an answer here (operation_aborted), never an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  error_code ended;
  while (!ended) {
    // SSL_peek takes in whatever records have come (a TLS 1.3 server's NewSessionTicket
    // messages, a key update) and stops at application data without consuming it.
    ERR_clear_error();
    char byte;
    std::size_t n = 0;
    const int r = SSL_peek_ex(ssl_, &byte, 1, &n);
    if (r == 1) break;  // application data waits: no error, nothing taken
    const int kind = SSL_get_error(ssl_, r);
    if (kind != SSL_ERROR_WANT_READ) ended = sslError(kind);
    if (out_.size() > 0) {
      // OpenSSL answered something (a key update, an alert). An idle socket takes those few
      // bytes at once; waiting for it to drain could not be cancelled cleanly, so a socket
      // that does not is given up.
      error_code ec;
      sendNow(ec);
      if (!ended) ended = ec;
    }
    if (ended || receive(ended)) continue;
    if (ended != asio::error::would_block) break;
    if (ended = co_await waitReadable(); ended) break;
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) ended = asio::error::operation_aborted;
  }
  if (in_.size() == 0) TlsBio::release(in_);
  co_return ended;
}

bool TlsConn::readNow(asio::mutable_buffer buffer, std::size_t& got, error_code& ec) {
  char* const data = static_cast<char*>(buffer.data());
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, data + got, buffer.size() - got, &n);
    if (r == 1) {
      got += n;
      // More records at hand fill the caller's buffer further; none are waited for.
      if (got == buffer.size() || (SSL_pending(ssl_) == 0 && in_.size() == 0)) return true;
      continue;
    }
    if (const int kind = SSL_get_error(ssl_, r); kind != SSL_ERROR_WANT_READ) {
      ec = sslError(kind);
      return true;
    }
    if (got > 0) return true;
    // What OpenSSL wrote so far goes out before its peer is waited for.
    if (out_.size() > 0) return false;
    if (!receive(ec)) {
      if (ec != asio::error::would_block) return true;
      ec = {};
      return false;
    }
  }
}

bool TlsConn::encrypt(asio::const_buffer buffer, std::size_t& written, error_code& ec) {
  ERR_clear_error();
  const int r = SSL_write_ex(ssl_, buffer.data(), std::min(buffer.size(), kMaxWrite), &written);
  if (r == 1) return true;
  ec = sslError(SSL_get_error(ssl_, r));
  return false;
}

bool TlsConn::receive(error_code& ec) {
  if (eof_) {
    ec = asio::error::eof;
    return false;
  }
  TlsBio::room(in_, 1);
  const std::size_t n =
      socket_.read_some(asio::buffer(in_.data.get() + in_.end, in_.capacity - in_.end), ec);
  if (!ec) {
    in_.end += n;
    return true;
  }
  if (ec == asio::error::try_again) ec = asio::error::would_block;
  if (ec == asio::error::eof) eof_ = true;
  return false;
}

void TlsConn::sendNow(error_code& ec) {
  ec = {};
  while (out_.size() > 0) {
    const std::size_t n =
        socket_.write_some(asio::buffer(out_.data.get() + out_.begin, out_.size()), ec);
    out_.begin += n;
    if (!ec) continue;
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    // Part of a record may be sent: nothing written later could be read by the peer.
    if (ec != asio::error::would_block) send_error_ = ec;
    return;
  }
  TlsBio::release(out_);
}

awaitable<TlsConn::IoResult> TlsConn::read(asio::mutable_buffer buffer, std::size_t got,
                                           error_code ec, bool done) {
  while (!done) {
    if (out_.size() > 0) {
      if (ec = co_await flush(); ec) break;
    }
    if (ec = co_await waitReadable(); ec) break;
    done = readNow(buffer, got, ec);
  }
  // What OpenSSL wrote while reading (an alert, an answer to a key update) goes out now.
  if (out_.size() > 0 && !ec) ec = co_await flush();
  if (in_.size() == 0) TlsBio::release(in_);
  // Bytes already read are delivered; the error comes with the next read.
  if (got > 0) co_return IoResult{error_code(), got};
  co_return IoResult{ec, 0};
}

awaitable<TlsConn::IoResult> TlsConn::write(asio::const_buffer buffer,
                                            std::optional<std::size_t> written) {
  if (!written) {
    // Behind a flush: out_ keeps the order in which OpenSSL wrote.
    if (send_error_) co_return IoResult{send_error_, 0};
    error_code ec;
    std::size_t n = 0;
    if (!encrypt(buffer, n, ec)) co_return IoResult{ec, 0};
    written = n;
  }
  if (error_code ec = co_await flush()) co_return IoResult{ec, 0};
  co_return IoResult{error_code(), *written};
}

awaitable<error_code> TlsConn::waitReadable() {
  // A quiet connection waits without a buffer.
  if (in_.size() == 0) TlsBio::release(in_);
  if (deadline_.Passed()) co_return asio::error::timed_out;
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_nothrow_awaitable);
  co_return deadline_.Reason(ec);
}

awaitable<error_code> TlsConn::flush() {
  while (sending_) {
    // The running flush sends these bytes too: wait for its end.
    if (deadline_.Passed()) co_return asio::error::timed_out;
    co_await sent_.async_wait(use_nothrow_awaitable);
    if (deadline_.Passed()) co_return asio::error::timed_out;
    if (!socket_.is_open()) co_return asio::error::operation_aborted;
  }
  if (send_error_) co_return send_error_;
  sending_ = true;
  error_code ec;
  for (;;) {
    sendNow(ec);
    if (ec != asio::error::would_block) break;
    if (deadline_.Passed()) {
      ec = send_error_ = asio::error::timed_out;
      break;
    }
    auto [wait_ec] = co_await socket_.async_wait(tcp::socket::wait_write, use_nothrow_awaitable);
    if (wait_ec) {
      ec = send_error_ = deadline_.Reason(wait_ec);
      break;
    }
  }
  sending_ = false;
  sent_.cancel();
  co_return ec;
}

error_code TlsConn::sslError(int kind) {
  const int code = static_cast<int>(ERR_get_error());
  switch (kind) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL:
      if (code == 0) return asio::ssl::error::unspecified_system_error;
      return error_code(code, asio::error::get_ssl_category());
    default:
      // Waiting for the peer in the middle of a write: renegotiation, which is refused.
      return asio::ssl::error::unexpected_result;
  }
}

}  // namespace larchmoor::conn
