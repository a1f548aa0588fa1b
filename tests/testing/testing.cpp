/*
 * Helpers shared by the tests. TempDir makes a directory with mkdtemp and removes it recursively
 * when destroyed. HttpClient sends HTTP/1.1 requests with Beast over one kept-alive connection,
 * reconnecting once when the server has closed it. Raw sends bytes on a fresh connection and reads
 * until it ends. ServerRunner runs a start function on a thread and, when destroyed, calls
 * shutdown with a 10-second deadline before joining. ReadFile and WriteFile move whole files as
 * bytes.
 */
#include "testing.h"

#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvelle::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

TempDir::TempDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/corvelle-test-XXXXXX";
  // mkdtemp fills in the template in place. On failure path_ is empty.
  char* p = mkdtemp(tmpl.data());
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload of remove_all does not throw.
  std::filesystem::remove_all(path_, ec);
}

std::string ClientResponse::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : std::string(it->value());
}

struct HttpClient::Impl {
  explicit Impl(std::uint16_t p) : port(p), socket(ioc) {}
  // Replacing the socket and clearing the buffer keeps bytes left over from an old connection out
  // of the next parse.
  Status Connect() {
    boost::system::error_code ec;
    socket.close(ec);
    socket = tcp::socket(ioc);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return Error("connect: " + ec.message());
    buffer.clear();
    return Ok();
  }
  std::uint16_t port;
  net::io_context ioc;
  tcp::socket socket;
  boost::beast::flat_buffer buffer;
  bool connected = false;
};

HttpClient::HttpClient(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}
HttpClient::~HttpClient() = default;

Result<ClientResponse> HttpClient::Do(const std::string& method, const std::string& target,
                                      const std::map<std::string, std::string>& headers,
                                      const std::string& body) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(impl_->port));
  for (const auto& [k, v] : headers) req.set(k, v);
  // The body and Content-Length are set when there is a body or the method is POST or PUT, so an
  // empty POST still sends Content-Length: 0.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = body;
    req.prepare_payload();
  }
  // A kept-alive connection may have been closed by the server: try once
  // more on a fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The first attempt reuses an open connection; the second always starts a fresh one.
    if (!impl_->connected || attempt > 0) {
      if (Status s = impl_->Connect(); !s) return s.error();
      impl_->connected = true;
    }
    boost::system::error_code ec;
    bhttp::write(impl_->socket, req, ec);
    // A write failure goes to the next attempt. After the second it ends in "request failed
    // twice".
    if (ec) continue;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    // A HEAD response announces a length but carries no body, so the parser must not wait for one.
    parser.skip(method == "HEAD");
    bhttp::read(impl_->socket, impl_->buffer, parser, ec);
    if (ec) {
      // Only the first attempt retries, and only on errors meaning the server closed the
      // connection; any other error is returned.
      if (attempt == 0 && (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
                           ec == net::error::connection_reset)) {
        continue;
      }
      return Error("read: " + ec.message());
    }
    auto& res = parser.get();
    ClientResponse out;
    out.status = res.result_int();
    for (const auto& f : res.base()) out.headers.insert(f.name_string(), f.value());
    out.body = std::move(res.body());
    // When the server asks to close, the next Do reconnects.
    if (!res.keep_alive()) impl_->connected = false;
    return out;
  }
  return Error("request failed twice");
}

Result<std::string> HttpClient::Raw(const std::string& bytes) {
  if (Status s = impl_->Connect(); !s) return s.error();
  // connected is cleared so the next Do does not reuse this connection.
  impl_->connected = false;
  boost::system::error_code ec;
  net::write(impl_->socket, net::buffer(bytes), ec);
  if (ec) return Error("write: " + ec.message());
  std::string out;
  char buf[4096];
  for (;;) {
    // Reads until any error, end of file included. Bytes from the last read are appended before
    // the loop stops.
    const std::size_t n = impl_->socket.read_some(net::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

ServerRunner::ServerRunner(std::function<Status()> start,
                           std::function<Status(std::chrono::steady_clock::time_point)> shutdown)
    : shutdown_(std::move(shutdown)), thread_([start = std::move(start)] { (void)start(); }) {}

ServerRunner::~ServerRunner() {
  (void)shutdown_(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // join waits for start to return, which the shutdown call above is meant to bring about.
  thread_.join();
}

std::string ReadFile(const std::string& path) {
  // A missing file yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  // Any earlier contents are truncated.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace corvelle::testing
