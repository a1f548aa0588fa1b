/*
 * Answers a request for stored bytes under HTTP's conditional and range rules. Each If-* check
 * returns a three-way Cond, where kNone means the header is absent, unparsable or not applicable,
 * and ServeContent runs them in a fixed order before it looks at Range. ParseRange turns the
 * header into ByteRanges resolved against the size. The body is then built as pieces, each a
 * region of an open file or a view of in-memory content, with multipart separators when there are
 * several ranges. ServeFile only opens and stats the file and hands the result to ServeContent.
 */
#include "http/serve_content.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <random>

#include "platform/random.h"

namespace corvelle::http {
namespace {

enum class Cond { kNone, kTrue, kFalse };

constexpr std::string_view kBlanks = " \t";

std::string_view TrimBlanks(std::string_view s) {
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  // A non-blank character was found, so find_last_not_of cannot return npos here: "  ab " gives
  // "ab".
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::optional<std::uint64_t> ParseUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts no sign or leading blank, and trailing text makes the value malformed:
  // "12x" fails.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // Like the signed parse the peers use, values past 2^63-1 are malformed.
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v;
}

// Reads one entity tag ("x" or W/"x") from the front of s. Returns the tag
// and the rest, or an empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimBlanks(s);
  std::size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // There must be room for the two quotes after an optional W/, so a lone quote or a bare "W/" is
  // no tag.
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Accepts the etagc characters '!', 0x23 to 0x7E and bytes from 0x80. A quote closes the tag,
    // and any other byte means there is no tag.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {{}, {}};
  }
  return {{}, {}};
}

bool StrongMatch(std::string_view a, std::string_view b) {
  // Requires both tags to be identical and not weak, so W/"x" never matches strongly, and neither
  // does an empty ETag.
  return a == b && !a.empty() && a.front() == '"';
}

std::string_view StripWeak(std::string_view t) {
  return t.starts_with("W/") ? t.substr(2) : t;
}

bool WeakMatch(std::string_view a, std::string_view b) {
  // Ignores the W/ prefix on both sides: W/"x" matches "x".
  return StripWeak(a) == StripWeak(b);
}

Cond CheckIfMatch(const Request& r, const Response& w) {
  std::string_view im = r.Header("If-Match");
  if (im.empty()) return Cond::kNone;
  for (;;) {
    im = TrimBlanks(im);
    if (im.empty()) break;
    if (im.front() == ',') {
      im.remove_prefix(1);
      continue;
    }
    if (im.front() == '*') return Cond::kTrue;
    auto [etag, rest] = ScanETag(im);
    // Parsing stops at the first malformed member and the header counts as unmatched, though the
    // members before it were already checked.
    if (etag.empty()) break;
    if (StrongMatch(etag, w.Get("ETag"))) return Cond::kTrue;
    im = rest;
  }
  return Cond::kFalse;
}

Cond CheckIfNoneMatch(const Request& r, const Response& w) {
  std::string_view inm = r.Header("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  for (;;) {
    inm = TrimBlanks(inm);
    if (inm.empty()) break;
    if (inm.front() == ',') {
      inm.remove_prefix(1);
      continue;
    }
    // A '*' or a weak match means the client already holds a current version, so the condition is
    // false.
    if (inm.front() == '*') return Cond::kFalse;
    auto [etag, rest] = ScanETag(inm);
    if (etag.empty()) break;
    if (WeakMatch(etag, w.Get("ETag"))) return Cond::kFalse;
    inm = rest;
  }
  return Cond::kTrue;
}

// Callers check that the time is present before calling, since it is dereferenced unchecked.
std::int64_t ModSeconds(const std::optional<SystemTime>& t) { return UnixSeconds(*t); }

Cond CheckIfUnmodifiedSince(const Request& r, const std::optional<SystemTime>& mod) {
  const std::string_view ius = r.Header("If-Unmodified-Since");
  if (ius.empty() || !mod) return Cond::kNone;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::kNone;
  // Passes when the content was modified at or before the given date.
  return ModSeconds(mod) <= UnixSeconds(*t) ? Cond::kTrue : Cond::kFalse;
}

bool IsGetOrHead(const Request& r) {
  return r.method == beast_http::verb::get || r.method == beast_http::verb::head;
}

// Whether a Range header is in the one range unit served here. Unit names
// are case-insensitive; a header in another unit is ignored.
bool IsBytesRange(std::string_view header) {
  const auto eq = header.find('=');
  return eq != std::string_view::npos &&
         boost::beast::iequals(TrimBlanks(header.substr(0, eq)), "bytes");
}

Cond CheckIfModifiedSince(const Request& r, const std::optional<SystemTime>& mod) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  const std::string_view ims = r.Header("If-Modified-Since");
  if (ims.empty() || !mod) return Cond::kNone;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::kNone;
  // kFalse means not modified since the date, which ServeContent answers with 304.
  return ModSeconds(mod) <= UnixSeconds(*t) ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const Request& r, const Response& w, const std::optional<SystemTime>& mod) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  const std::string_view ir = r.Header("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [etag, rest] = ScanETag(ir);
  // An entity tag in If-Range must match strongly, so a weak tag always drops the range.
  if (!etag.empty()) return StrongMatch(etag, w.Get("ETag")) ? Cond::kTrue : Cond::kFalse;
  // Without a modification time the date cannot be checked, so the range is dropped and the whole
  // content sent.
  if (!mod) return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  if (!t) return Cond::kFalse;
  // The date must equal the modification time exactly; a later date still drops the range.
  return UnixSeconds(*t) == ModSeconds(mod) ? Cond::kTrue : Cond::kFalse;
}

Response NotModified(Response w) {
  w.status = 304;
  w.Erase("Content-Type");
  w.Erase("Content-Length");
  w.Erase("Content-Encoding");
  if (!w.Get("ETag").empty()) w.Erase("Last-Modified");
  w.body.clear();
  return w;
}

std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  // The end is inclusive: start 10, length 5 and size 100 give "bytes 10-14/100".
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
         "/" + std::to_string(size);
}

BodyPiece Slice(const ContentSource& c, std::uint64_t start, std::uint64_t length) {
  if (c.file) return FileRegion{c.file, start, length};
  return c.memory.substr(start, length);
}

// A boundary that cannot occur in the parts' headers; 60 random hex digits.
std::string NewBoundary() {
  // 30 random bytes give the 60 hex digits of the boundary.
  std::uint8_t b[30];
  if (!platform::RandomBytes(b)) {
    std::random_device rd;  // the secure source failing does not stop a download
    for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  }
  return platform::HexLower(b);
}

}  // namespace

Result<std::vector<ByteRange>> ParseRange(std::string_view s, std::uint64_t size) {
  std::vector<ByteRange> ranges;
  if (s.empty()) return ranges;
  const Error invalid("invalid range");
  constexpr std::string_view kPrefix = "bytes=";
  // The unit is compared without case, so "Bytes=0-1" is accepted. substr clamps, so a header
  // shorter than the prefix simply fails the comparison.
  if (!boost::beast::iequals(s.substr(0, kPrefix.size()), kPrefix)) return invalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  while (true) {
    const auto comma = s.find(',');
    // An empty member between commas, as in "0-1,,5-6", is skipped.
    std::string_view ra = TrimBlanks(s.substr(0, comma));
    if (!ra.empty()) {
      const auto dash = ra.find('-');
      if (dash == std::string_view::npos) return invalid;
      const std::string_view start = TrimBlanks(ra.substr(0, dash));
      const std::string_view end = TrimBlanks(ra.substr(dash + 1));
      if (start.empty()) {
        // A suffix range: the last n bytes.
        auto n = ParseUint(end);
        if (!n) return invalid;
        if (*n == 0) {
          no_overlap = true;  // a zero-length suffix selects nothing
        } else {
          // A suffix longer than the content selects all of it: "-500" on 100 bytes gives start 0
          // and length 100. On empty content it selects nothing.
          const std::uint64_t len = std::min(*n, size);
          if (len == 0) {
            no_overlap = true;
          } else {
            ranges.push_back({size - len, len});
          }
        }
      } else {
        auto first = ParseUint(start);
        if (!first) return invalid;
        // A start at or past the end is unsatisfiable, but it is an error only when no other
        // member is satisfiable.
        if (*first >= size) {
          no_overlap = true;
        } else if (end.empty()) {
          ranges.push_back({*first, size - *first});
        } else {
          auto last = ParseUint(end);
          if (!last || *first > *last) return invalid;
          // The last byte is clamped to the content: "90-200" on 100 bytes gives start 90 and
          // length 10.
          const std::uint64_t l = std::min(*last, size - 1);
          ranges.push_back({*first, l - *first + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // ServeContent recognises this case by its exact text, so the message must not change.
  if (no_overlap && ranges.empty()) return Error("invalid range: failed to overlap");
  return ranges;
}

std::string FormatHTTPDate(SystemTime t) {
  const time_t tt = static_cast<time_t>(UnixSeconds(t));
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<SystemTime> ParseHTTPDate(std::string_view text) {
  const std::string s(text);
  // IMF-fixdate, then the obsolete RFC 850 and asctime forms.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                          "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(s.c_str(), fmt, &tm);
    // The whole string must be consumed by one format, and timegm reads the parsed fields as UTC.
    if (end != nullptr && *end == '\0') return FromUnixSeconds(timegm(&tm));
  }
  return std::nullopt;
}

Response ServeContent(const Request& r, Response w, const ContentSource& c) {
  if (c.modified) w.Set("Last-Modified", FormatHTTPDate(*c.modified));

  // Preconditions, in the order HTTP evaluates them.
  Cond ch = CheckIfMatch(r, w);
  // If-Unmodified-Since counts only when If-Match is absent.
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(r, c.modified);
  if (ch == Cond::kFalse) {
    w.status = 412;
    w.body.clear();
    return w;
  }
  switch (CheckIfNoneMatch(r, w)) {
    case Cond::kFalse:
      // A matching If-None-Match gives 304 for GET and HEAD and 412 for any other method.
      if (IsGetOrHead(r)) return NotModified(std::move(w));
      w.status = 412;
      w.body.clear();
      return w;
    case Cond::kNone:
      // If-Modified-Since counts only when If-None-Match is absent.
      if (CheckIfModifiedSince(r, c.modified) == Cond::kFalse) return NotModified(std::move(w));
      break;
    case Cond::kTrue:
      break;
  }
  // Ranges are defined for GET (and so for HEAD) only, and only in bytes.
  std::string_view range_header = r.Header("Range");
  if (!IsGetOrHead(r) || !IsBytesRange(range_header)) range_header = {};
  // When If-Range fails, the range is dropped and the full content goes out as 200.
  if (!range_header.empty() && CheckIfRange(r, w, c.modified) == Cond::kFalse) range_header = {};

  auto ranges = ParseRange(range_header, c.size);
  if (!ranges) {
    // Unsatisfiable and malformed ranges are told apart only by the exact message ParseRange
    // returns.
    const bool no_overlap = ranges.error().message() == "invalid range: failed to overlap";
    if (!(no_overlap && c.size == 0)) {
      // An empty representation ignores the range and is sent whole.
      // The error keeps the caller's headers except those that describe or
      // let a cache keep the content: a 416 stored under a day's max-age
      // would stand in for the file.
      Response e = PlainError(416, ranges.error().message());
      for (const auto& f : w.headers) {
        const auto name = f.name_string();
        if (!boost::beast::iequals(name, "Content-Type") &&
            !boost::beast::iequals(name, "Last-Modified") &&
            !boost::beast::iequals(name, "ETag") &&
            !boost::beast::iequals(name, "Cache-Control") &&
            !boost::beast::iequals(name, "Expires") &&
            !boost::beast::iequals(name, "Content-Encoding")) {
          e.headers.set(name, f.value());
        }
      }
      e.Set("Content-Range", "bytes */" + std::to_string(c.size));
      return e;
    }
    ranges = std::vector<ByteRange>();
  }
  // Overlapping members can add up past the size: "0-99,0-99" on 100 bytes totals 200, so the
  // whole content is sent as 200 instead.
  std::uint64_t total = 0;
  for (const ByteRange& br : *ranges) total += br.length;
  if (total > c.size) ranges->clear();  // overlapping ranges asking for more than the whole

  w.body.clear();
  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    w.status = 206;
    w.Set("Content-Range", ContentRange(br, c.size));
    w.body.push_back(Slice(c, br.start, br.length));
  } else if (ranges->size() > 1) {
    const std::string boundary = NewBoundary();
    const std::string type(w.Get("Content-Type"));
    w.status = 206;
    bool first = true;
    for (const ByteRange& br : *ranges) {
      // Every part after the first starts with the CRLF that ends the previous part's bytes.
      std::string head = first ? "--" : "\r\n--";
      first = false;
      head += boundary + "\r\nContent-Range: " + ContentRange(br, c.size) + "\r\n";
      if (!type.empty()) head += "Content-Type: " + type + "\r\n";
      head += "\r\n";
      w.body.emplace_back(std::move(head));
      w.body.push_back(Slice(c, br.start, br.length));
    }
    // The closing delimiter ends in "--" and follows the last part's bytes.
    w.body.emplace_back("\r\n--" + boundary + "--\r\n");
    // The content's own type now appears in each part, and the response's type becomes the
    // multipart type with its boundary.
    w.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else {
    w.status = 200;
    // Empty content gets no body piece at all.
    if (c.size > 0) w.body.push_back(Slice(c, 0, c.size));
  }
  // Only 200 and 206 answers reach here and carry Accept-Ranges; 304, 412 and 416 return earlier
  // without it.
  w.Set("Accept-Ranges", "bytes");
  return w;
}

Result<Response> ServeFile(const Request& r, Response headers, const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of child processes started later.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NotFound();
  auto file = std::make_shared<const File>(fd);  // closed on every way out
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::FromErrno("stat " + path);
  // Directories and other non-regular files are answered as missing.
  if (!S_ISREG(st.st_mode)) return NotFound();
  ContentSource content;
  content.size = static_cast<std::uint64_t>(st.st_size);
  // Only the whole seconds of the modification time are kept, which is the precision of HTTP
  // dates.
  content.modified = FromUnixSeconds(st.st_mtim.tv_sec);
  content.file = std::move(file);
  return ServeContent(r, std::move(headers), content);
}

}  // namespace corvelle::http
