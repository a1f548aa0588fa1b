/*
 * Implements the request and response helpers: size-bounded body reading, header, query and
 * route-wildcard lookups on a request, header lookup and total body length on a response, and
 * plain-text error answers. BodySize adds up every kind of body piece, owned text, static text and
 * file regions, giving the Content-Length.
 */
#include "http/message.h"

#include <unistd.h>

#include <boost/url/decode_view.hpp>
#include <boost/url/parse_query.hpp>

namespace corvelle::http {

Result<std::string> ReadAll(BodyReader& body, std::size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = body.Read(buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    // The test comes before the append, so a body of exactly limit bytes passes, while a body that
    // goes past it fails and the bytes read so far are dropped.
    if (out.size() + *n > limit) return Error("http: request body too large");
    out.append(buf, *n);
  }
}

std::string_view Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view() : std::string_view(it->value());
}

std::optional<std::string> Request::Query(std::string_view name) const {
  auto params = boost::urls::parse_query(raw_query);
  if (!params) return std::nullopt;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;  // form encoding: "+" is a blank
  auto decode = [&](boost::urls::pct_string_view s) {
    boost::urls::decode_view d(s, opt);
    return std::string(d.begin(), d.end());
  };
  for (auto p : *params) {
    // Keys are compared after decoding, so "a%20b" and "a+b" both match the name "a b"; a key
    // without "=" gives an empty string, not nullopt.
    if (decode(p.key) == name) return p.has_value ? decode(p.value) : std::string();
  }
  return std::nullopt;
}

std::string_view Request::PathValue(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

// Runs when the last shared_ptr to this File is released, which closes the descriptor.
File::~File() { ::close(fd_); }

std::string_view Response::Get(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view() : std::string_view(it->value());
}

std::uint64_t Response::BodySize() const {
  std::uint64_t n = 0;
  for (const BodyPiece& p : body) {
    if (const auto* s = std::get_if<std::string>(&p)) n += s->size();
    else if (const auto* v = std::get_if<std::string_view>(&p)) n += v->size();
    else n += std::get<FileRegion>(p).length;
  }
  return n;
}

Response PlainError(unsigned status, std::string_view message) {
  Response r;
  r.status = status;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body += '\n';
  r.body.emplace_back(std::move(body));
  return r;
}

Response NotFound() { return PlainError(404, "404 page not found"); }

}  // namespace corvelle::http
