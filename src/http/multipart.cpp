/*
 * Reads a multipart/form-data request body as a stream of parts through one fixed buffer.
 * FormDataBoundary checks the Content-Type and returns its boundary. MultipartReader then
 * alternates between NextPart, which drops unread content, consumes a delimiter line and the
 * part's headers and returns them, and Read, which hands out that part's bytes up to the next
 * delimiter. The buffer window [begin_, end_) holds fetched but unconsumed bytes. After a failure,
 * every later Read and NextPart returns the same error.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvelle::http {
namespace {

// One buffer per reader; parts of any size pass through it.
constexpr std::size_t kBufferSize = 128 * 1024;
// The headers of one part, blank line included, must fit in this.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// RFC 2046 allows boundaries of 1 to 70 characters.
constexpr std::size_t kMaxBoundary = 70;

// Only ASCII capitals change, whatever the locale; every other byte passes through as it is.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A character of an HTTP token (RFC 9110 tchar).
bool IsTokenChar(char c) {
  // Control bytes, space, DEL and every byte above 0x7f fail this test whichever way char is
  // signed; the listed separators fail the next one.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool IsBoundaryChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// A header value of the form `type; key=value; key="quoted value"`, as
// Content-Type and Content-Disposition have it. Keys are lowercased.
struct HeaderParams {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* Find(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// The type runs to the first ';' and may contain '/'. Each parameter is a token key, '=', and a
// token or quoted value, with blanks skipped around them. Example: `Form-Data; name="a\"b";
// filename=x.txt` gives type "form-data", name a"b and filename x.txt.
std::optional<HeaderParams> ParseHeaderParams(std::string_view v) {
  HeaderParams out;
  std::size_t i = 0;
  const std::size_t n = v.size();
  const auto skip_blanks = [&] {
    while (i < n && IsBlank(v[i])) ++i;
  };
  const std::size_t semi = v.find(';');
  out.type = Lowercase(TrimBlanks(v.substr(0, semi)));
  if (out.type.empty()) return std::nullopt;
  for (char c : out.type) {
    if (!IsTokenChar(c) && c != '/') return std::nullopt;
  }
  i = semi == std::string_view::npos ? n : semi;
  while (i < n) {
    ++i;  // the ';'
    skip_blanks();
    if (i == n) break;  // a trailing ';'
    const std::size_t key_start = i;
    while (i < n && IsTokenChar(v[i])) ++i;
    std::string key = Lowercase(v.substr(key_start, i - key_start));
    skip_blanks();
    // A parameter without a key or without '=' makes the whole header value unparseable, not just
    // that parameter.
    if (key.empty() || i == n || v[i] != '=') return std::nullopt;
    ++i;
    skip_blanks();
    std::string value;
    if (i < n && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = v[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash takes the next byte literally. A backslash as the very last byte is kept,
        // and the missing closing quote then fails the value.
        if (c == '\\' && i < n) {
          value += v[i++];
        } else {
          value += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      const std::size_t value_start = i;
      while (i < n && IsTokenChar(v[i])) ++i;
      value = std::string(v.substr(value_start, i - value_start));
    }
    skip_blanks();
    if (i < n && v[i] != ';') return std::nullopt;
    // Keys are already lowercased here, so `Name=a; name=b` counts as a duplicate and rejects the
    // header.
    if (out.Find(key) != nullptr) return std::nullopt;  // ambiguous
    out.params.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An extended parameter value (RFC 8187): charset'language'percent-encoded.
// Only UTF-8 and US-ASCII are understood.
std::optional<std::string> DecodeExtValue(std::string_view v) {
  // The language between the quotes is ignored. Example: `UTF-8''a%20b` gives "a b". A '%' needs
  // two bytes after it, so `UTF-8''a%2` fails.
  const auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string charset = Lowercase(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size()) return std::nullopt;
    const int hi = HexValue(v[i + 1]);
    const int lo = HexValue(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

// The media type is compared case-insensitively before any parameter is parsed. The boundary comes
// back with its case kept, because delimiters are matched byte for byte.
Result<std::string> FormDataBoundary(std::string_view content_type) {
  if (Lowercase(TrimBlanks(content_type.substr(0, content_type.find(';')))) !=
      "multipart/form-data") {
    return Error("multipart: the request is not multipart/form-data");
  }
  auto parsed = ParseHeaderParams(content_type);
  if (!parsed) return Error("multipart: malformed Content-Type parameters");
  const std::string* boundary = parsed->Find("boundary");
  if (boundary == nullptr) return Error("multipart: no boundary in the Content-Type");
  const bool valid = !boundary->empty() && boundary->size() <= kMaxBoundary &&
                     boundary->back() != ' ' &&
                     std::all_of(boundary->begin(), boundary->end(), IsBoundaryChar);
  if (!valid) return Error("multipart: invalid boundary in the Content-Type");
  return *boundary;
}

// The delimiter searched for is CRLF, "--" and the boundary: for boundary "xyz", the seven bytes
// "\r\n--xyz".
MultipartReader::MultipartReader(BodyReader& body, std::string boundary)
    : body_(body), delimiter_("\r\n--" + boundary), buffer_(kBufferSize) {
  // A boundary may open the body without a line break before it; the buffer
  // starts with one so that every delimiter looks the same.
  buffer_[0] = '\r';
  buffer_[1] = '\n';
  end_ = 2;
}

// Keeps the error so that Read and NextPart return it on every later call.
Error MultipartReader::Fail(Error err) {
  state_ = State::kFailed;
  error_ = err;
  return err;
}

Error MultipartReader::Truncated() {
  return Error(seen_boundary_ ? "multipart: the body ends before the closing boundary"
                              : "multipart: the body does not contain the boundary");
}

// True when bytes were added, false once the body has ended. Unconsumed bytes move to the front
// first so that consumed space is reused; a buffer full of unconsumed bytes fails.
Result<bool> MultipartReader::Fill() {
  if (body_ended_) return false;
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) return Error("multipart: buffer full");
  auto n = body_.Read(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
  if (!n) return n.error();
  if (*n == 0) {
    body_ended_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

// True once at least n unconsumed bytes are buffered; false when the body ends first.
Result<bool> MultipartReader::Need(std::size_t n) {
  while (end_ - begin_ < n) {
    auto more = Fill();
    if (!more) return more.error();
    if (!*more) return false;
  }
  return true;
}

// Returns how many bytes from begin_ are certainly content of the current part, where 0 means a
// delimiter starts at begin_. Read lowers the cached known_content_ as it hands bytes out, so the
// buffer is not searched again until that content is used up.
Result<std::size_t> MultipartReader::ContentAhead() {
  if (known_content_ > 0 || at_delimiter_) return known_content_;
  const std::size_t d = delimiter_.size();
  for (;;) {
    const std::string_view window(buffer_.data() + begin_, end_ - begin_);
    std::size_t from = 0;
    std::optional<std::size_t> undecided;
    for (;;) {
      const std::size_t pos = window.find(delimiter_, from);
      if (pos == std::string_view::npos) break;
      // What follows tells a delimiter from content that merely contains
      // the boundary text: blanks or a line break, or "--" for the last.
      // Undecided for lack of bytes at the end of the body, it counts as a
      // delimiter (the boundary line then finds the body truncated).
      enum { kYes, kNo, kMore } verdict = kMore;
      // With boundary "xyz", "\r\n--xyz\r\n" and "\r\n--xyz--" are delimiters. "\r\n--xyzq" and
      // "\r\n--xyz-q" are content, and the search goes on from the next byte. "\r\n--xyz" or
      // "\r\n--xyz-" at the window's end waits for more bytes.
      if (pos + d < window.size()) {
        const char c = window[pos + d];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          verdict = kYes;
        } else if (c != '-') {
          verdict = kNo;
        } else if (pos + d + 1 < window.size()) {
          verdict = window[pos + d + 1] == '-' ? kYes : kNo;
        }
      }
      if (verdict == kMore && body_ended_) verdict = kYes;
      if (verdict == kYes) {
        known_content_ = pos;
        at_delimiter_ = true;
        return pos;
      }
      if (verdict == kMore) {
        undecided = pos;
        break;
      }
      from = pos + 1;
    }
    // Without a delimiter in sight, only the last d-1 bytes could still
    // begin one.
    std::size_t safe;
    // A possible delimiter at position 40 makes the first 40 bytes content. With no delimiter in a
    // 100-byte window and a 7-byte delimiter, 94 bytes are content and the last 6 stay, since they
    // may begin a delimiter split across reads.
    if (undecided) {
      safe = *undecided;
    } else if (body_ended_) {
      safe = window.size();
    } else {
      safe = window.size() >= d ? window.size() - (d - 1) : 0;
    }
    if (safe > 0) {
      known_content_ = safe;
      return safe;
    }
    // Once the body is over, safe is 0 only for an empty window, so the part ended without any
    // delimiter.
    if (body_ended_) return Fail(Truncated());
    auto more = Fill();
    if (!more) return Fail(more.error());
  }
}

Result<std::size_t> MultipartReader::Read(std::span<char> out) {
  if (state_ == State::kFailed) return *error_;
  // Read reports 0 bytes before the first NextPart, after the part's content has ended, and for an
  // empty out.
  if (state_ != State::kContent || !seen_boundary_ || out.empty()) return std::size_t{0};
  auto ahead = ContentAhead();
  if (!ahead) return ahead.error();
  if (*ahead == 0) {
    state_ = State::kBoundary;
    return std::size_t{0};
  }
  const std::size_t n = std::min(out.size(), *ahead);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  known_content_ -= n;
  return n;
}

Result<std::optional<PartHeader>> MultipartReader::NextPart() {
  if (state_ == State::kFailed) return *error_;
  if (state_ == State::kDone) return std::optional<PartHeader>();
  // Content of the current part that the caller left unread is skipped, one known stretch at a
  // time, until the delimiter is at begin_.
  while (state_ == State::kContent) {
    auto ahead = ContentAhead();
    if (!ahead) return ahead.error();
    if (*ahead == 0) {
      state_ = State::kBoundary;
      break;
    }
    begin_ += *ahead;
    known_content_ = 0;
  }
  return ReadBoundaryAndHeaders();
}

Result<std::optional<PartHeader>> MultipartReader::ReadBoundaryAndHeaders() {
  // A delimiter starts at begin_.
  at_delimiter_ = false;
  known_content_ = 0;
  // The delimiter and the two bytes after it decide between the closing "--" and a boundary line.
  // A delimiter that ContentAhead accepted only because the body ended fails here as truncated.
  auto have = Need(delimiter_.size() + 2);
  if (!have) return Fail(have.error());
  if (!*have) return Fail(Truncated());
  begin_ += delimiter_.size();
  seen_boundary_ = true;
  if (buffer_[begin_] == '-' && buffer_[begin_ + 1] == '-') {
    state_ = State::kDone;
    return std::optional<PartHeader>();
  }
  // Blanks may follow the boundary before the line break.
  for (;;) {
    have = Need(1);
    if (!have) return Fail(have.error());
    if (!*have) return Fail(Truncated());
    if (!IsBlank(buffer_[begin_])) break;
    ++begin_;
  }
  // The boundary line may end in CRLF or a bare LF; anything else after the blanks fails.
  if (buffer_[begin_] == '\r') {
    have = Need(2);
    if (!have) return Fail(have.error());
    if (!*have) return Fail(Truncated());
    if (buffer_[begin_ + 1] != '\n') return Fail(Error("multipart: malformed boundary line"));
    begin_ += 2;
  } else if (buffer_[begin_] == '\n') {
    begin_ += 1;
  } else {
    return Fail(Error("multipart: malformed boundary line"));
  }

  // Header lines up to the blank line; lines that start with a blank
  // continue the previous header.
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t header_bytes = 0;
  for (;;) {
    std::size_t lf;
    for (;;) {
      const std::string_view window(buffer_.data() + begin_, end_ - begin_);
      lf = window.find('\n');
      if (lf != std::string_view::npos) break;
      // A header block that never reaches a line feed fails once the bytes held for it pass the
      // limit, rather than filling the buffer.
      if (header_bytes + window.size() > kMaxHeaderBytes) {
        return Fail(Error("multipart: part headers too large"));
      }
      auto more = Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(Truncated());
    }
    header_bytes += lf + 1;
    if (header_bytes > kMaxHeaderBytes) return Fail(Error("multipart: part headers too large"));
    std::string_view line(buffer_.data() + begin_, lf);
    begin_ += lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    // A folded line joins the previous value with one space: `form-data;` followed by ` name="a"`
    // becomes `form-data; name="a"`.
    if (IsBlank(line.front())) {
      if (lines.empty()) return Fail(Error("multipart: malformed part header"));
      lines.back().second += ' ';
      lines.back().second += TrimBlanks(line);
      continue;
    }
    const std::size_t colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? "" : line.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      return Fail(Error("multipart: malformed part header"));
    }
    lines.emplace_back(std::string(name), std::string(TrimBlanks(line.substr(colon + 1))));
  }

  PartHeader part;
  // Repeated headers are all kept. Lookups by name ignore case and give the first value, or an
  // empty view when the header is absent, so content_type is "" without a Content-Type header.
  for (auto& [name, value] : lines) part.headers.insert(name, value);
  part.content_type = std::string(TrimBlanks(std::string_view(
      part.headers[beast_http::field::content_type])));
  // A disposition that cannot be parsed leaves the part without a name.
  if (auto it = part.headers.find("Content-Disposition"); it != part.headers.end()) {
    if (auto disposition = ParseHeaderParams(it->value())) {
      // The parser lowercases keys, so `Name=` matches too. A filename* that decodes replaces
      // filename; one that does not decode leaves the plain filename in place.
      if (const std::string* v = disposition->Find("name")) part.name = *v;
      if (const std::string* v = disposition->Find("filename")) part.filename = *v;
      if (const std::string* v = disposition->Find("filename*")) {
        if (auto decoded = DecodeExtValue(*v)) part.filename = std::move(*decoded);
      }
    }
  }
  state_ = State::kContent;
  return std::optional<PartHeader>(std::move(part));
}

}  // namespace corvelle::http
