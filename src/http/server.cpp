/*
 * Serves HTTP/1.1 over Boost.Asio. Core owns the io_context, the acceptor, the I/O threads and a
 * WorkerPool, and Accept gives each connection its own strand and Session. A Session waits for
 * bytes, parses the header while a timer runs, and posts the handler to the worker pool. The
 * handler's Response is posted back to the strand and written as header text followed by body
 * pieces; file regions go out through sendfile. The request body flows the other way through a
 * BodyChannel, whose Read on the worker asks the session for one chunk at a time. ListenAndServe,
 * WaitListening and Shutdown coordinate through Core's mutex and condition variable, and each
 * Session registers itself in Core's set so Shutdown can find it and wait for it.
 */
#include "http/server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include "http/serve_content.h"
#include "http/worker_pool.h"

namespace corvelle::http {

// ListenAndServe returns this once Shutdown has been called, and WaitListening returns it when
// Shutdown came before any listen result.
const Error ErrServerClosed(std::make_error_code(std::errc::operation_canceled),
                            "http: Server closed");

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Size of the session's chunk_ that one body read fills, so one BodyChannel delivery carries at
// most this many bytes.
constexpr std::size_t kBodyChunk = 256 * 1024;
// Room in the connection's buffer while a body is read (one read takes at
// most 64 KiB).
constexpr std::size_t kBodyReadSize = 64 * 1024;
// A download yields the thread after this many bytes so other connections
// on the same I/O thread get their turn.
constexpr std::uint64_t kSendfileTurn = 8 * 1024 * 1024;

// Statuses that never carry a body: 1xx, 204 and 304. For these, WriteResponse drops
// Content-Length and sends no body pieces.
bool NoBodyStatus(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Header values never carry line breaks onto the wire.
void AppendHeaderValue(std::string& out, std::string_view v) {
  // Each CR or LF becomes a space, so "a\r\nX: y" goes out as "a  X: y" and cannot begin a new
  // header line.
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
}

}  // namespace

class Session;

// Shared by HttpServer through a shared_ptr. Sessions hold only a reference to it, so it must
// outlive every session.
struct HttpServer::Core {
  Core(Handler r, ServerOptions o) : root(std::move(r)), options(o) {}

  const Handler root;
  const ServerOptions options;

  std::mutex mu;
  std::condition_variable cv;
  // Set once by Shutdown. ListenAndServe blocks on cv until it is set, and WaitListening stops
  // waiting when it is set.
  bool shutdown_called = false;                // guarded by mu
  // Stays empty until ListenAndServe either binds (the port) or fails (the error), and every
  // waiter is then notified through cv.
  std::optional<Result<std::uint16_t>> bound;  // guarded by mu
  // Each Session adds itself in its constructor and removes itself in its destructor, then
  // notifies cv so Shutdown can watch the set drain.
  std::unordered_set<Session*> sessions;       // guarded by mu
  // Read without the lock on the I/O threads. Once it is true, sessions take no new requests and
  // Accept stops rearming.
  std::atomic<bool> shutting_down{false};

  // Declared after the state above: destroying the context destroys pending
  // sessions, which unregister themselves.
  net::io_context ioc;
  // Keeps the I/O threads running while the server lives, even at moments
  // with nothing to wait for: shutdown and the workers post to them.
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> io_threads;
  // Declared last, destroyed first: workers may still post to the context.
  WorkerPool pool{4, 256};

  void Accept();
};

namespace {

// The request body handed from the connection to the handler's worker.
class BodyChannel : public BodyReader {
 public:
  // done is true when the request has no body left after the header, so the first Read returns 0
  // at once.
  BodyChannel(std::weak_ptr<Session> session, std::stop_token stop, bool done)
      : session_(std::move(session)), stop_(std::move(stop)), eof_(done) {}

  Result<std::size_t> Read(std::span<char> out) override;

  // Called on the connection's strand.
  void Deliver(std::string_view bytes, bool done) {
    {
      // The chunk replaces the old one: Read asks for a new chunk only after data_ is fully
      // consumed, so no unread bytes are lost.
      std::lock_guard lock(mu_);
      data_.assign(bytes);
      pos_ = 0;
      eof_ = done;
      // Clearing requested_ lets the next Read ask for another chunk. It also wakes a waiting Read
      // when the delivery is empty and not final.
      requested_ = false;
    }
    cv_.notify_all();
  }
  void Fail(Error err) {
    {
      std::lock_guard lock(mu_);
      // Every later Read returns this error once the bytes already buffered are used up.
      error_ = std::move(err);
      requested_ = false;
    }
    cv_.notify_all();
  }

 private:
  // Weak, so a reader on a worker does not keep a finished connection alive. Read reports a closed
  // connection once it has expired.
  const std::weak_ptr<Session> session_;
  // The request's stop token. ForceClose fires it, which ends a blocked Read with
  // Error::Cancelled.
  const std::stop_token stop_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string data_;          // guarded by mu_
  std::size_t pos_ = 0;       // guarded by mu_
  bool eof_;                  // guarded by mu_
  // True while a chunk has been requested and not yet delivered or failed. It keeps at most one
  // read outstanding per channel.
  bool requested_ = false;    // guarded by mu_
  std::optional<Error> error_;  // guarded by mu_
};

}  // namespace

// One accepted connection. Its async completions run on the socket's strand, and each callback
// captures a shared_ptr, so the session lives until its last pending operation completes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Core& core, tcp::socket socket)
      : core_(core), socket_(std::move(socket)), timer_(socket_.get_executor()) {
    std::lock_guard lock(core_.mu);
    core_.sessions.insert(this);
  }

  // Runs after the last callback has released the session. The notify lets Shutdown's wait see the
  // set shrink.
  ~Session() {
    {
      std::lock_guard lock(core_.mu);
      core_.sessions.erase(this);
    }
    core_.cv.notify_all();
  }

  // The first request's header clock starts at the connection's accept.
  void Start() {
    // The timer is armed before waiting, so a client that connects and sends nothing is closed
    // after read_header_timeout.
    ArmHeaderTimer();
    WaitForBytes();
  }

  net::any_io_executor executor() { return socket_.get_executor(); }

  // Shutdown: a connection that waits for its next request is closed.
  void CloseIfIdle() {
    // state_ is touched only on the strand, which is why Shutdown posts this call instead of
    // calling it directly.
    if (state_ == State::kIdle) Close();
  }

  // Shutdown past its deadline: the handler is told to stop, the connection
  // goes.
  void ForceClose() {
    // Firing the token wakes a worker blocked in BodyChannel::Read, which then returns Cancelled,
    // and signals the handler to stop.
    request_stop_.request_stop();
    Close();
  }

  void ReadBodyChunk();

 private:
  // kIdle waits for a request's first byte, and kHeader reads a header while the timer runs.
  // kActive belongs to a handler or a response, and under kClosed the callbacks return early.
  enum class State { kIdle, kHeader, kActive, kClosed };

  void WaitForRequest();
  void WaitForBytes();
  void ArmHeaderTimer();
  void ReadHeader();
  void OnHeader(boost::system::error_code ec);
  void Dispatch(Request request);
  void WriteResponse(Response response);
  void WriteNextPiece();
  void SendFileRegion(FileRegion region, std::uint64_t done);
  void Finish();
  void WriteRawError(unsigned status, std::string_view text);
  // Close may be called more than once. Cancelling and closing make pending operations complete
  // with errors, and their callbacks then see kClosed.
  void Close() {
    state_ = State::kClosed;
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  HttpServer::Core& core_;
  tcp::socket socket_;
  net::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  // Recreated for each request. buffer_body lets ReadBodyChunk point the parser at chunk_, so body
  // bytes land there directly.
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  // Starts as kHeader because Start arms the header clock at accept time.
  State state_ = State::kHeader;
  // Set by an Expect: 100-continue header. The interim 100 is sent only when the handler first
  // reads the body.
  bool expect_continue_ = false;
  // A HEAD response keeps its Content-Length, but no body pieces are sent.
  bool head_ = false;
  bool keep_alive_ = false;
  // Tells ReadHeader whether the header clock is already running, so it does not restart the
  // clock.
  bool timer_armed_ = false;
  std::stop_source request_stop_;
  // The current request's Request.body points here. Finish resets it.
  std::shared_ptr<BodyChannel> body_;
  std::vector<char> chunk_;
  // A member rather than a local, because it must stay alive until its async_write completes.
  std::string header_text_;
  // The current response's body, written in order; piece_index_ is the next piece to send.
  std::vector<BodyPiece> pieces_;
  std::size_t piece_index_ = 0;
};

// Copies from the current chunk first. Once the chunk is drained, Read returns a stored error,
// then end of body as 0, and otherwise asks the session for one more chunk and waits. Example: a
// 100-byte chunk read with a 64-byte span yields 64, then 36, and the third call requests the next
// chunk.
Result<std::size_t> BodyChannel::Read(std::span<char> out) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (pos_ < data_.size()) {
      const std::size_t n = std::min(out.size(), data_.size() - pos_);
      std::memcpy(out.data(), data_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (error_) return *error_;
    if (eof_) return std::size_t{0};
    if (!requested_) {
      requested_ = true;
      auto session = session_.lock();
      if (!session) return Error("http: connection closed");
      // mu_ is released around the call because the posted work may run at once on an I/O thread
      // and call Deliver or Fail, which take mu_.
      lock.unlock();
      session->ReadBodyChunk();
      lock.lock();
    }
    // The !requested_ term makes an empty, non-final delivery loop back and request again. wait
    // returns false only when the stop token fires first.
    if (!cv_.wait(lock, stop_, [&] { return pos_ < data_.size() || error_ || eof_ || !requested_; })) {
      return Error::Cancelled();
    }
  }
}

// Posts to the strand and produces one answer for the waiting Read. That answer is a failure if
// the connection is closed, the interim 100 followed by a retry, an empty final delivery if the
// parser is done, or one async_read_some into chunk_.
void Session::ReadBodyChunk() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    // Once Finish has reset body_, no reader is left to tell.
    if (self->state_ == State::kClosed || !self->body_) {
      if (self->body_) self->body_->Fail(Error("http: connection closed"));
      return;
    }
    // Sent once, at the first body read, so a handler that never reads the body never invites the
    // client to send it.
    if (self->expect_continue_) {
      self->expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(self->socket_, net::buffer(kContinue.data(), kContinue.size()),
                       [self](boost::system::error_code ec, std::size_t) {
                         if (ec) {
                           self->body_->Fail(Error("http: " + ec.message()));
                           return;
                         }
                         // After the 100 is written, the call repeats and now reads body bytes.
                         self->ReadBodyChunk();
                       });
      return;
    }
    // A body that ended in an earlier read, or was empty, is reported as its end with no bytes.
    if (self->parser_->is_done()) {
      self->body_->Deliver({}, true);
      return;
    }
    self->chunk_.resize(kBodyChunk);
    // Each read takes at most what the buffer has room for; left at the size
    // the header needed, a large body would arrive a couple of KiB per read,
    // each one handed across threads.
    if (self->buffer_.capacity() < kBodyReadSize) self->buffer_.reserve(kBodyReadSize);
    // buffer_body stores bytes at body.data and lowers body.size by the count stored, so the bytes
    // read are chunk_.size() minus what remains.
    auto& body = self->parser_->get().body();
    body.data = self->chunk_.data();
    body.size = self->chunk_.size();
    body.more = true;
    boost::beast::http::async_read_some(
        self->socket_, self->buffer_, *self->parser_,
        [self](boost::system::error_code ec, std::size_t) {
          // need_buffer only means chunk_ is full, which is a normal end for this read.
          if (ec == boost::beast::http::error::need_buffer) ec = {};
          if (ec) {
            // A connection cut off in the middle of the body is reported as "unexpected EOF", and
            // other errors carry their message.
            const bool eof = ec == boost::beast::http::error::end_of_stream ||
                             ec == boost::beast::http::error::partial_message ||
                             ec == net::error::eof;
            self->body_->Fail(Error(eof ? "unexpected EOF" : "http: " + ec.message()));
            return;
          }
          // Example: with chunk_ at 262144 bytes and 200000 left in body.size, got is 62144.
          const std::size_t got = self->chunk_.size() - self->parser_->get().body().size;
          self->body_->Deliver(std::string_view(self->chunk_.data(), got),
                               self->parser_->is_done());
        });
  });
}

void Session::WaitForRequest() {
  // No clock while a kept-alive connection waits: it starts with the first
  // byte of the next request.
  timer_armed_ = false;
  WaitForBytes();
}

// Waiting for readability before reading the header keeps an idle keep-alive connection in kIdle,
// where Shutdown's CloseIfIdle can close it.
void Session::WaitForBytes() {
  state_ = State::kIdle;
  // During shutdown the connection ends instead of taking another request.
  if (core_.shutting_down) return Close();
  if (buffer_.size() > 0) return ReadHeader();  // a pipelined request is here
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](boost::system::error_code ec) {
                       // An error here usually means Close cancelled the wait, from CloseIfIdle or
                       // the header timer.
                       if (ec || self->state_ == State::kClosed) return self->Close();
                       self->ReadHeader();
                     });
}

// The timer closes the connection only if the header is still unread when it fires. OnHeader's
// cancel completes the wait with an error, which does nothing.
void Session::ArmHeaderTimer() {
  timer_armed_ = true;
  timer_.expires_after(core_.options.read_header_timeout);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec && (self->state_ == State::kHeader || self->state_ == State::kIdle)) self->Close();
  });
}

void Session::ReadHeader() {
  if (!timer_armed_) ArmHeaderTimer();
  state_ = State::kHeader;
  // A fresh parser for each request. body_limit(none) lifts Beast's default body size cap, so
  // bodies of any size can stream through chunk_.
  parser_.emplace();
  parser_->body_limit(boost::none);
  boost::beast::http::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
        self->OnHeader(ec);
      });
}

// Turns the parsed header into a Request and answers an unusable header with a raw 400 or 431.
// Everything else goes to a worker.
void Session::OnHeader(boost::system::error_code ec) {
  // The header is complete, so the clock stops, and no timeout applies from here on.
  timer_.cancel();
  timer_armed_ = false;
  // The timer or Shutdown may have closed the socket while the read was finishing.
  if (state_ == State::kClosed) return;
  if (ec) {
    using he = boost::beast::http::error;
    // A client that closes or resets between requests, or a read cancelled by Close, ends the
    // connection without an answer.
    if (ec == he::end_of_stream || ec == net::error::eof || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset) {
      return Close();
    }
    if (ec == he::header_limit) return WriteRawError(431, "Request Header Fields Too Large");
    return WriteRawError(400, "Bad Request");
  }
  const auto& msg = parser_->get();
  Request request;
  request.method = msg.method();
  request.method_text = std::string(msg.method_string());
  request.target = std::string(msg.target());
  for (const auto& f : msg.base()) request.headers.insert(f.name_string(), f.value());

  const std::string_view target = request.target;
  if (!target.empty() && target.front() == '/') {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return WriteRawError(400, "Bad Request");
    request.path = url->path();
    request.raw_query = std::string(url->encoded_query());
  } else {
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url) return WriteRawError(400, "Bad Request");
    request.path = url->path().empty() ? "/" : std::string(url->path());
    request.raw_query = std::string(url->encoded_query());
  }
  head_ = request.IsHead();
  auto expect = msg.find(boost::beast::http::field::expect);
  // Only HTTP/1.1 and later honour the expectation, and the value is compared without regard to
  // case.
  expect_continue_ = msg.version() >= 11 && expect != msg.end() &&
                     boost::beast::iequals(expect->value(), "100-continue");
  // Each request gets a fresh stop source, so a stop fired for an earlier request does not carry
  // over.
  request_stop_ = std::stop_source();
  request.stop = request_stop_.get_token();
  // The channel starts at end of body when the parser finished at the header.
  body_ = std::make_shared<BodyChannel>(weak_from_this(), request.stop, parser_->is_done());
  // kActive keeps CloseIfIdle and the header timer off the connection until Finish.
  state_ = State::kActive;
  Dispatch(std::move(request));
}

// The handler runs on a worker thread with the request moved into the task. Its Response is posted
// back to the strand, where all socket writes happen.
void Session::Dispatch(Request request) {
  core_.pool.Post([self = shared_from_this(), request = std::move(request)]() mutable {
    // body_ stays owned by the session, which the task's shared_ptr keeps alive while the handler
    // reads.
    request.body = self->body_.get();
    Response response = self->core_.root(request);
    net::post(self->socket_.get_executor(),
              [self, response = std::move(response)]() mutable {
                self->WriteResponse(std::move(response));
              });
  });
}

// Builds the status line and headers as text, replacing any Connection, Transfer-Encoding and
// Content-Length that the handler set. It then writes that text, followed by the body pieces in
// order.
void Session::WriteResponse(Response response) {
  if (state_ == State::kClosed) return;
  const auto& msg = parser_->get();
  // A body the handler left unread makes the connection unusable for the
  // next request.
  keep_alive_ = msg.keep_alive() && parser_->is_done() && !core_.shutting_down;

  header_text_ = "HTTP/1.1 " + std::to_string(response.status) + " ";
  // obsolete_reason supplies the standard reason phrase for the code.
  header_text_ += std::string(boost::beast::http::obsolete_reason(
      static_cast<boost::beast::http::status>(response.status)));
  header_text_ += "\r\n";
  // A Date header set by the handler is kept; otherwise the current time is added.
  if (response.headers.find("Date") == response.headers.end()) {
    header_text_ += "Date: " + FormatHTTPDate(std::chrono::system_clock::now()) + "\r\n";
  }
  const bool no_body = NoBodyStatus(response.status);
  response.headers.erase(boost::beast::http::field::connection);
  response.headers.erase(boost::beast::http::field::transfer_encoding);
  if (no_body) {
    response.headers.erase(boost::beast::http::field::content_length);
  } else {
    // Content-Length is the full body size, for HEAD as well, where the pieces are then dropped.
    response.headers.set(boost::beast::http::field::content_length,
                         std::to_string(response.BodySize()));
  }
  for (const auto& f : response.headers) {
    header_text_ += std::string(f.name_string());
    header_text_ += ": ";
    AppendHeaderValue(header_text_, f.value());
    header_text_ += "\r\n";
  }
  // Close is always stated. Keep-alive is stated only to HTTP/1.0 clients, because HTTP/1.1 keeps
  // connections alive by default.
  if (!keep_alive_) {
    header_text_ += "Connection: close\r\n";
  } else if (msg.version() < 11) {
    header_text_ += "Connection: keep-alive\r\n";
  }
  header_text_ += "\r\n";

  pieces_.clear();
  // The pieces move into a member so their string and string_view buffers stay valid across the
  // async writes.
  if (!no_body && !head_) pieces_ = std::move(response.body);
  piece_index_ = 0;
  net::async_write(socket_, net::buffer(header_text_),
                   [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                     if (ec) return self->Close();
                     self->WriteNextPiece();
                   });
}

// Writes one piece at a time, continuing from each completion handler. After the last piece,
// Finish decides what happens to the connection.
void Session::WriteNextPiece() {
  if (state_ == State::kClosed) return;
  if (piece_index_ >= pieces_.size()) return Finish();
  BodyPiece& piece = pieces_[piece_index_];
  if (auto* region = std::get_if<FileRegion>(&piece)) {
    return SendFileRegion(*region, 0);
  }
  net::const_buffer buf = std::holds_alternative<std::string>(piece)
                              ? net::buffer(std::get<std::string>(piece))
                              : net::buffer(std::get<std::string_view>(piece).data(),
                                            std::get<std::string_view>(piece).size());
  net::async_write(socket_, buf,
                   [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                     if (ec) return self->Close();
                     ++self->piece_index_;
                     self->WriteNextPiece();
                   });
}

// Sends a file region with sendfile on the non-blocking socket, at most 1 MiB per call, and
// resumes from done after each pause. After 8 MiB in one turn, the rest is reposted. Example: a 20
// MiB region takes turns of 8, 8 and 4 MiB unless the socket fills first.
void Session::SendFileRegion(FileRegion region, std::uint64_t done) {
  if (state_ == State::kClosed) return;
  boost::system::error_code ec;
  // Non-blocking, a full send buffer makes sendfile return EAGAIN instead of stalling the I/O
  // thread.
  socket_.native_non_blocking(true, ec);
  std::uint64_t this_turn = 0;
  while (done < region.length) {
    // sendfile advances only this local offset, so done is what carries progress between calls.
    off_t offset = static_cast<off_t>(region.offset + done);
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(region.length - done, 1 << 20));
    const ssize_t n = ::sendfile(socket_.native_handle(), region.file->fd(), &offset, want);
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      this_turn += static_cast<std::uint64_t>(n);
      if (this_turn >= kSendfileTurn && done < region.length) {
        net::post(socket_.get_executor(), [self = shared_from_this(), region, done] {
          self->SendFileRegion(region, done);
        });
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket's buffer is full: wait until it is writable, then resume at the same done.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      socket_.async_wait(tcp::socket::wait_write,
                         [self = shared_from_this(), region, done](boost::system::error_code e) {
                           if (e) return self->Close();
                           self->SendFileRegion(region, done);
                         });
      return;
    }
    // The client went away, or the file is shorter than it was: the answer
    // cannot be completed, so the connection ends here.
    return Close();
  }
  ++piece_index_;
  WriteNextPiece();
}

// Drops the response pieces and the body channel. It then waits for the next request on this
// connection, or half-closes and closes it.
void Session::Finish() {
  pieces_.clear();
  body_.reset();
  if (keep_alive_ && !core_.shutting_down) return WaitForRequest();
  boost::system::error_code ignored;
  // Shutting down the send side before closing ends the stream after the last response bytes.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  Close();
}

// Answers a request that never reached a handler with a fixed plain-text body, for example "400
// Bad Request". The connection closes after the write, whether or not the write succeeded.
void Session::WriteRawError(unsigned status, std::string_view text) {
  // kActive keeps CloseIfIdle and the header timer from cutting this answer short.
  state_ = State::kActive;
  header_text_ = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
                 "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                 std::to_string(status) + " " + std::string(text);
  net::async_write(socket_, net::buffer(header_text_),
                   [self = shared_from_this()](boost::system::error_code, std::size_t) {
                     boost::system::error_code ignored;
                     self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                     self->Close();
                   });
}

// Each accepted socket gets its own strand and Session. The next accept is issued only after the
// current result is handled, so accepts never overlap.
void HttpServer::Core::Accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](boost::system::error_code ec,
                                                      tcp::socket socket) {
    // Shutdown closed the acceptor, so accepting ends without rearming.
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a moment, then accept again.
      auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(50));
      // The timer is captured in its own callback so it stays alive until it fires.
      timer->async_wait([this, timer](boost::system::error_code) { Accept(); });
      return;
    }
    boost::system::error_code ignored;
    // Disables Nagle's delay, so the header and small body pieces go out immediately.
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(*this, std::move(socket));
    // Accept is not rearmed here, which ends accepting during shutdown.
    if (shutting_down) return;  // the session closes as it goes out of scope
    session->Start();
    Accept();
  });
}

HttpServer::HttpServer(std::string address, Handler root, ServerOptions options)
    : address_(std::move(address)), core_(std::make_shared<Core>(std::move(root), options)) {}

// Stops without waiting for requests in progress. Dropping the work guard and stopping the context
// let run() return, and the threads are joined before core_ is released.
HttpServer::~HttpServer() {
  core_->shutting_down = true;
  core_->work.reset();
  core_->ioc.stop();
  for (auto& t : core_->io_threads) t.join();
}

namespace {

// Splits "host:port", "[v6]:port" or ":port".
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& addr) {
  // rfind finds the last colon, so "[::1]:8080" splits into "[::1]" and "8080" and then loses its
  // brackets. "::1:8080" is rejected because of its extra colons.
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Error("address " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Error("address " + addr + ": missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error("address " + addr + ": too many colons in address");
  }
  return std::make_pair(host, port);
}

}  // namespace

// Binds the address and starts accepting on the I/O threads, then publishes the port for
// WaitListening. It then blocks until Shutdown. A failure before that point is also published
// through bound, so waiters wake up.
Status HttpServer::ListenAndServe() {
  Core& c = *core_;
  auto fail = [&](Error err) -> Status {
    std::lock_guard lock(c.mu);
    c.bound = err;
    c.cv.notify_all();
    return err;
  };
  {
    std::lock_guard lock(c.mu);
    // Shutdown already ran, so nothing is bound.
    if (c.shutdown_called) return ErrServerClosed;
  }
  const std::string prefix = "listen tcp " + address_ + ": ";
  auto hp = SplitHostPort(address_);
  if (!hp) return fail(Error(prefix.substr(0, prefix.size() - 2 - address_.size()) + hp.error().message()));
  boost::system::error_code ec;
  tcp::resolver resolver(c.ioc);
  // An empty host listens on "::", which also accepts IPv4 once v6_only is turned off below.
  // numeric_service requires the port to be a number.
  auto results = resolver.resolve(hp->first.empty() ? "::" : hp->first, hp->second,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return fail(Error(prefix + "lookup: " + ec.message()));
  // Only the first resolved address is used.
  const tcp::endpoint endpoint = results.begin()->endpoint();
  c.acceptor.open(endpoint.protocol(), ec);
  if (!ec) c.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint.address().is_v6()) c.acceptor.set_option(net::ip::v6_only(false), ec);
  if (ec) return fail(Error(prefix + "socket: " + ec.message()));
  c.acceptor.bind(endpoint, ec);
  if (ec) return fail(Error(prefix + "bind: " + ec.message()));
  c.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error(prefix + "listen: " + ec.message()));

  c.Accept();
  // Zero means max(2, hardware_concurrency): for example 8 on an eight-core machine, and 2 when
  // the count is unknown and reported as 0.
  const unsigned n = c.options.io_threads != 0
                         ? c.options.io_threads
                         : std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    c.io_threads.emplace_back([&c] {
      // sendfile has no flag against SIGPIPE: a client that resets the
      // connection in the middle of a file (a screen leaving a video) would
      // end the process. Blocked on the threads that send, the signal stays
      // pending there unseen and the call just fails with EPIPE, which
      // closes that connection.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      c.ioc.run();
    });
  }

  std::unique_lock lock(c.mu);
  // With port 0 in the address, the system picks the port, which is read back here.
  c.bound = c.acceptor.local_endpoint(ec).port();
  c.cv.notify_all();
  // This thread only waits; the I/O threads do all the serving.
  c.cv.wait(lock, [&] { return c.shutdown_called; });
  return ErrServerClosed;
}

Result<std::uint16_t> HttpServer::WaitListening() {
  std::unique_lock lock(core_->mu);
  core_->cv.wait(lock, [&] { return core_->bound.has_value() || core_->shutdown_called; });
  if (!core_->bound) return ErrServerClosed;
  return *core_->bound;
}

// Marks the shutdown, then closes the acceptor and idle connections through posts to the I/O
// threads. It waits until the deadline for every session to unregister. Past the deadline it posts
// ForceClose to the rest and returns without waiting for them.
Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Core& c = *core_;
  {
    std::lock_guard lock(c.mu);
    c.shutdown_called = true;
  }
  c.shutting_down = true;
  c.cv.notify_all();

  // Stop accepting and close the connections that wait for a request.
  std::vector<std::weak_ptr<Session>> sessions;
  {
    std::lock_guard lock(c.mu);
    // Weak pointers are taken under mu, where a session in its destructor is still blocked on the
    // same lock. A session already going away simply fails to lock.
    for (Session* s : c.sessions) sessions.push_back(s->weak_from_this());
  }
  net::post(c.ioc, [&c] {
    boost::system::error_code ignored;
    c.acceptor.close(ignored);
  });
  for (auto& weak : sessions) {
    if (auto s = weak.lock()) net::post(s->executor(), [s] { s->CloseIfIdle(); });
  }

  std::unique_lock lock(c.mu);
  // Sessions in the middle of a request are left to finish, and their Finish sees shutting_down
  // and closes.
  if (c.cv.wait_until(lock, deadline, [&] { return c.sessions.empty(); })) return Ok();
  sessions.clear();
  for (Session* s : c.sessions) sessions.push_back(s->weak_from_this());
  lock.unlock();
  for (auto& weak : sessions) {
    if (auto s = weak.lock()) net::post(s->executor(), [s] { s->ForceClose(); });
  }
  return Error::DeadlineExceeded();
}

}  // namespace corvelle::http
