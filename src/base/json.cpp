/*
 * Writes boost::json values as compact JSON text by hand so that strings get HTML-safe escapes.
 * Encode walks the value recursively and sends each string and object key through EncodeString.
 * EncodeString copies runs of plain ASCII in one piece and escapes or validates everything else
 * with DecodeUtf8. SortedObject orders the entries before inserting them, so the encoder, which
 * keeps the object's own order, writes them sorted.
 */
#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <boost/json/object.hpp>

namespace corvelle::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(unsigned code, std::string& out) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates, code points past U+10FFFF,
// truncated sequences). *code receives the code point.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, unsigned* code) {
  const auto b = [&](std::size_t k) {
    return static_cast<unsigned char>(s[i + k]);
  };
  const unsigned c0 = b(0);
  const auto cont = [&](std::size_t k) {
    return i + k < s.size() && (b(k) & 0xC0) == 0x80;
  };
  // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, so the range begins at
  // 0xC2; e.g. C3 A9 decodes to (0x03<<6)|0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    *code = ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    unsigned cp = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Three-byte forms below U+0800 are overlong, and U+D800..U+DFFF are UTF-16 surrogates that
    // UTF-8 may not encode.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *code = cp;
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    unsigned cp = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                  ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // Lead bytes above 0xF4 are already excluded; this check also rejects F4 sequences past
    // U+10FFFF and overlong F0 forms below U+10000.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    *code = cp;
    return 4;
  }
  return 0;
}

// Printable ASCII written as it is: everything below 0x80 except the
// controls, the quote, the backslash and the three HTML characters.
constexpr std::array<bool, 256> kPlainASCII = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

bool IsPlainASCII(unsigned char c) { return kPlainASCII[c]; }

void EncodeDouble(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  // to_chars writes the shortest text that reads back as the same double; if it reported an error,
  // nothing would be appended.
  out.append(buf, ec == std::errc() ? end : buf);
}

}  // namespace

void EncodeString(std::string_view s, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of characters that need no escape is copied in one piece.
    std::size_t plain = i;
    while (plain < s.size() && IsPlainASCII(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&': AppendUnicodeEscape(c, out); break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(c, out);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    const std::size_t n = DecodeUtf8(s, i, &code);
    // An invalid byte is replaced on its own and the scan resumes at the next byte, so a truncated
    // sequence yields one U+FFFD per byte, e.g. a trailing E2 82 gives two.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      AppendUnicodeEscape(code, out);
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void Encode(const boost::json::value& v, std::string& out) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: EncodeDouble(v.get_double(), out); break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      EncodeString(std::string_view(s.data(), s.size()), out);
      break;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        Encode(e, out);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        // Keys get the same escaping as string values.
        EncodeString(std::string_view(kv.key().data(), kv.key().size()), out);
        out += ':';
        Encode(kv.value(), out);
      }
      out += '}';
      break;
    }
  }
}

std::string Encode(const boost::json::value& v) {
  std::string out;
  Encode(v, out);
  return out;
}

boost::json::object SortedObject(
    std::vector<std::pair<std::string, boost::json::value>> entries) {
  // Keys compare as std::string, that is, byte by byte; the sort is not stable, so for equal keys
  // insert_or_assign keeps whichever one sorts last.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::object obj;
  obj.reserve(entries.size());
  for (auto& [k, v] : entries) obj.insert_or_assign(k, std::move(v));
  return obj;
}

}  // namespace corvelle::json
