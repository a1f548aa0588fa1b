// The console's screen handlers: the screen list, the claim and the removal.
#include <boost/json/object.hpp>
#include <boost/json/stream_parser.hpp>

#include "http/json_writer.h"
#include "server/server.h"

namespace corvelle::server {
namespace {

// The most of a claim body that is read.
constexpr std::size_t kClaimBodyLimit = 64 * 1024;

// Up to limit bytes of the body; whatever cannot be read is left out.
std::string readUpTo(http::BodyReader* body, std::size_t limit) {
  std::string out;
  if (body == nullptr) return out;
  char buf[16 * 1024];
  while (out.size() < limit) {
    auto n = body->Read(std::span<char>(buf, std::min(sizeof buf, limit - out.size())));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The "name" of a claim body: the first JSON value in the bytes, when it is
// an object with a text "name". Anything else (no body, not JSON, cut off at
// the limit, another type) gives "".
std::string claimName(std::string_view bytes) {
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(bytes.data(), bytes.size(), ec);
  if (ec || !p.done()) return "";
  const boost::json::value v = p.release();
  const auto* obj = v.if_object();
  if (obj == nullptr) return "";
  const auto* name = obj->if_contains("name");
  if (name == nullptr || !name->is_string()) return "";
  return std::string(name->get_string());
}

// The code point starting at s[i] and its length in bytes; a byte that does
// not start a valid sequence counts as one byte of no particular code point.
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// Unicode white space: what an operator may paste around a name.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The text without white space at either end.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = decodeAt(s, 0);
    if (!isSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [cp, len] = decodeAt(s, start);
    if (start + len != s.size() || !isSpace(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

http::Response Server::handleListScreens(http::Request& r) {
  auto screens = screens_.List(r.stop);
  if (!screens) {
    return http::writeError(500, "list_error", "Could not list screens", screens.error().message());
  }
  boost::json::array items;
  std::int64_t paired = 0;
  for (const store::Screen& s : *screens) {
    boost::json::object item;
    item["id"] = s.ID;
    item["name"] = s.Name;
    item["status"] = s.Status;
    item["pairing_code"] = s.PairingCode;
    item["last_seen_at"] = s.LastSeenAt ? boost::json::value(FormatRFC3339(*s.LastSeenAt))
                                        : boost::json::value(nullptr);
    items.push_back(std::move(item));
    if (s.Status == "paired") ++paired;
  }
  boost::json::object body;
  body["items"] = std::move(items);
  body["paired"] = paired;
  return http::writeJSON(200, body);
}

http::Response Server::handleClaimScreen(http::Request& r) {
  // A missing, malformed or oversized body is an empty name.
  const std::string name = claimName(readUpTo(r.body, kClaimBodyLimit));
  const Status s = screens_.Claim(r.stop, r.PathValue("id"), trimSpace(name));
  if (s) {
    http::Response w;
    w.status = 204;
    return w;
  }
  if (s.error().Is(screens::ErrScreenNotFound)) {
    return http::writeError(404, "not_found", "Screen not found");
  }
  if (s.error().Is(screens::ErrScreenNotPending)) {
    return http::writeError(409, "not_pending", "That screen is not awaiting pairing");
  }
  return http::writeError(500, "claim_error", "Could not claim the screen", s.error().message());
}

http::Response Server::handleDeleteScreen(http::Request& r) {
  if (Status s = screens_.Delete(r.stop, r.PathValue("id")); !s) {
    return http::writeError(500, "delete_error", "Could not remove the screen", s.error().message());
  }
  http::Response w;
  w.status = 204;
  return w;
}

}  // namespace corvelle::server
