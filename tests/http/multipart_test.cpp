// The streaming multipart/form-data reader: the boundary from the
// Content-Type, well-formed bodies split across reads at every offset,
// content that only resembles a boundary, and the broken bodies with their
// exact errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "http/multipart.h"

namespace corvelle::http {
namespace {

// A body delivered in pieces: the cuts are the offsets where one read ends
// and the next begins (a cut at k means bytes [..k) arrive in one read and
// [k..) in later ones), or fixed-size reads when `every` is set. Optionally
// fails instead of ending.
class PiecewiseBody : public BodyReader {
 public:
  // A `every` of zero means no fixed read size. The cuts are offsets into `data`, and a cut at 0
  // or at the body's size never splits anything. The optional error is returned in place of the
  // end once every byte has been delivered.
  PiecewiseBody(std::string data, std::vector<std::size_t> cuts, std::size_t every = 0,
                std::optional<Error> fail_at_end = std::nullopt)
      : data_(std::move(data)), cuts_(std::move(cuts)), every_(every), fail_(std::move(fail_at_end)) {}

  // A read stops at the nearest limit: the end of the data, pos_ + every_, the first cut past
  // pos_, or the caller's buffer. Example: 10 bytes, cuts {4}, every 0, buffer 3. The reads give
  // 3, then 1 (stopping at the cut), then 3, 3, and after that 0.
  Result<std::size_t> Read(std::span<char> out) override {
    // Past the end, every call repeats the same outcome: the stored error if one was given,
    // otherwise zero. A reader that keeps reading sees the failure each time.
    if (pos_ == data_.size()) {
      if (fail_) return *fail_;
      return std::size_t{0};
    }
    std::size_t end = data_.size();
    if (every_ > 0) end = std::min(end, pos_ + every_);
    // Only the first cut beyond pos_ is used, so the cuts must be listed in ascending order. Cuts
    // at or before pos_ no longer limit anything.
    for (std::size_t cut : cuts_) {
      if (cut > pos_) {
        end = std::min(end, cut);
        break;
      }
    }
    const std::size_t n = std::min(out.size(), end - pos_);
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string data_;
  const std::vector<std::size_t> cuts_;
  const std::size_t every_;
  const std::optional<Error> fail_;
  std::size_t pos_ = 0;
};

// Holds one part's header fields and its whole content. The defaulted equality compares field by
// field, so a list of expected parts can be matched with one ASSERT_EQ.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string content;
  bool operator==(const Part&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Part& p) {
  return os << "{" << p.name << ", " << p.filename.value_or("<none>") << ", " << p.content_type
            << ", " << p.content.size() << " bytes: " << p.content << "}";
}

// Reads every part, each with reads of `read_size` bytes.
Result<std::vector<Part>> ReadAllParts(BodyReader& body, const std::string& boundary,
                                       std::size_t read_size) {
  // Uses the reader in the order the tests rely on: NextPart, then Read until it gives 0, repeated
  // until NextPart gives an empty optional. An error from either call discards the parts collected
  // so far and is returned instead.
  MultipartReader reader(body, boundary);
  std::vector<Part> parts;
  std::vector<char> buf(read_size);
  for (;;) {
    auto header = reader.NextPart();
    if (!header) return header.error();
    // A successful but empty header means the closing delimiter was reached, and the list is
    // complete.
    if (!*header) return parts;
    Part p{(*header)->name, (*header)->filename, (*header)->content_type, ""};
    for (;;) {
      auto n = reader.Read(buf);
      if (!n) return n.error();
      // A zero from Read ends only this part's content, not the body.
      if (*n == 0) break;
      p.content.append(buf.data(), *n);
    }
    parts.push_back(std::move(p));
  }
}

// Holds a hyphen and an apostrophe besides letters and digits, so the boundary is not plain
// alphanumeric text.
constexpr const char* kBoundary = "XyZ-b0und'ary";

struct GoodCase {
  const char* name;
  std::string body;
  std::vector<Part> parts;
};

std::vector<GoodCase> GoodCases() {
  const std::string b = kBoundary;
  // Content that holds the boundary text without being a delimiter, and a
  // line break right before the real one.
  const std::string tricky = "a\r\n--" + b + "X\r\n--" + b.substr(0, 5) + "\r\n-" + "\r\n--" + b +
                             "-x" + std::string("\0\xff\r", 3) + "\r\n";
  // A filename is nullopt when the disposition has no filename parameter, and "" when it is given
  // empty. content_type is "" when the part has no Content-Type header. Whitespace after a
  // delimiter is allowed. Header names match in any case, and a name may be unquoted. A filename*
  // value takes the place of filename. A disposition that cannot be parsed leaves the name empty.
  // Everything after the closing delimiter is ignored, even another delimiter.
  return {
      {"field and file",
       "--" + b + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nhello\r\n--" + b +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
           "Content-Type: image/png\r\n\r\n" + tricky + "\r\n--" + b + "--\r\n",
       {{"name", std::nullopt, "", "hello"}, {"file", "a.png", "image/png", tricky}}},
      {"preamble, padding, epilogue, empty part",
       "preamble\r\nmore\r\n--" + b + " \t\r\ncontent-disposition: form-data; name=a\r\n\r\n\r\n--" +
           b + "\r\nCONTENT-DISPOSITION: form-data; name=\"b\"\r\n\r\nx\r\n--" + b +
           "--  epilogue\r\n--" + b + "\r\nignored",
       {{"a", std::nullopt, "", ""}, {"b", std::nullopt, "", "x"}}},
      {"no parts", "--" + b + "--", {}},
      {"bare line feeds and a folded header",
       "--" + b + "\nContent-Disposition: form-data;\n name=\"f\"; filename=\"C:\\\\dir\\\\x.jpg\"\n"
           "Content-Type:   video/mp4  \n\nvid\r\n--" + b + "--",
       {{"f", "C:\\dir\\x.jpg", "video/mp4", "vid"}}},
      {"extended file name, empty file name, unparsable disposition",
       "--" + b + "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"plain.png\"; "
           "filename*=UTF-8''%E2%82%AC%20s.png\r\n\r\n1\r\n--" + b +
           "\r\nContent-Disposition: form-data; name=\"g\"; filename=\"\"\r\n\r\n2\r\n--" + b +
           "\r\nContent-Disposition: form-data; name=\"unclosed\r\n\r\n3\r\n--" + b + "--\r\n",
       {{"f", "\xE2\x82\xAC s.png", "", "1"}, {"g", "", "", "2"}, {"", std::nullopt, "", "3"}}},
  };
}

// Each case runs two sweeps. The first tries every single cut from 0 to the body's size. The
// second uses uniform reads of 1 to 24 bytes. The parts must come out identical every time.
TEST(MultipartReaderTest, ReadsPartsWhereverTheReadsSplitTheBody) {
  for (const GoodCase& c : GoodCases()) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.body.size();
    // The loop includes n, so both ends are tried. A cut at 0 or at n delivers the body unsplit.
    for (std::size_t cut = 0; cut <= n; ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      PiecewiseBody body(c.body, {cut});
      // The caller's buffer cycles through 1 to 7 bytes as the cut moves. For example, cut 9 reads
      // with a 3-byte buffer.
      auto parts = ReadAllParts(body, kBoundary, 1 + cut % 7);
      ASSERT_TRUE(parts.ok()) << parts.error().message();
      ASSERT_EQ(*parts, c.parts);
    }
    for (std::size_t every = 1; every <= 24; ++every) {
      SCOPED_TRACE("reads of " + std::to_string(every));
      PiecewiseBody body(c.body, {}, every);
      // A 64 KiB buffer, so only `every` limits how much each read returns.
      auto parts = ReadAllParts(body, kBoundary, 64 * 1024);
      ASSERT_TRUE(parts.ok()) << parts.error().message();
      ASSERT_EQ(*parts, c.parts);
    }
  }
}

TEST(MultipartReaderTest, StreamsLargePartsThroughItsFixedBuffer) {
  // Content larger than the reader's buffer, with near-delimiters spread
  // through it, comes out byte for byte.
  std::string content;
  // Builds runs of 1000 to 1096 copies of one letter, each followed by CRLF, two dashes and the
  // first 0 to 12 characters of the 13-character boundary, until the content reaches 3 MiB.
  // Example: i = 14 gives 1014 'o' bytes, then CRLF--, then 1 boundary character. No run forms a
  // whole delimiter.
  for (int i = 0; content.size() < 3 * 1024 * 1024; ++i) {
    content += std::string(static_cast<std::size_t>(1000 + i % 97), static_cast<char>('a' + i % 26));
    content += "\r\n--";
    content += std::string(kBoundary).substr(0, static_cast<std::size_t>(i % 13));
  }
  const std::string b = kBoundary;
  const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"big.bin\"\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
  // Reads of 1000 bytes, 64 KiB and 300000 bytes. The last is larger than the 128 KiB caller
  // buffer, so Read's output size caps each of those reads.
  for (std::size_t every : {std::size_t{1000}, std::size_t{65536}, std::size_t{300000}}) {
    SCOPED_TRACE(every);
    PiecewiseBody piecewise(body, {}, every);
    auto parts = ReadAllParts(piecewise, kBoundary, 128 * 1024);
    ASSERT_TRUE(parts.ok()) << parts.error().message();
    ASSERT_EQ(parts->size(), 1u);
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print both multi-megabyte strings.
    EXPECT_TRUE((*parts)[0].content == content);
  }
}

TEST(MultipartReaderTest, SkipsUnreadContentAndReadsNothingOutsideParts) {
  const std::string b = kBoundary;
  const std::string body = "pre\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" +
                           std::string(500000, 'x') + "\r\n--" + b +
                           "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nB\r\n--" + b + "--";
  PiecewiseBody piecewise(body, {}, 4096);
  MultipartReader reader(piecewise, b);
  char buf[16];
  // Before the first NextPart no part is open, so Read returns 0 rather than preamble bytes.
  auto none = reader.Read(buf);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u) << "the preamble is not a part";
  auto a = reader.NextPart();
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->name, "a");
  auto some = reader.Read(buf);
  ASSERT_TRUE(some.ok());
  // A full 16-byte read. About 500000 bytes of "a" are left unread.
  EXPECT_EQ(*some, sizeof buf);
  // NextPart has to skip the unread rest of "a" to reach "b".
  auto next = reader.NextPart();
  ASSERT_TRUE(next.ok() && next->has_value());
  EXPECT_EQ((*next)->name, "b");
  auto n = reader.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "B");
  auto end = reader.NextPart();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  // After the end is reported, further NextPart calls keep reporting it and do not fail.
  auto after = reader.NextPart();
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value());
}

TEST(MultipartReaderTest, BrokenBodiesFailWithTheirError) {
  const std::string b = kBoundary;
  const std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
  const std::string kNoBoundary = "multipart: the body does not contain the boundary";
  const std::string kTruncated = "multipart: the body ends before the closing boundary";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Messages are compared exactly. A body without a complete opening delimiter, including one that
  // only looks like a longer boundary, gives kNoBoundary. A body that ends before the closing
  // delimiter gives kTruncated wherever it stops.
  const Case cases[] = {
      {"empty body", "", kNoBoundary},
      {"another boundary", "--other\r\n\r\nx\r\n--other--", kNoBoundary},
      {"boundary text without its dashes", b + "\r\n\r\nx\r\n" + b + "--", kNoBoundary},
      {"only a longer boundary", "--" + b + "X\r\n\r\nx", kNoBoundary},
      {"cut in the content", head + "abc", kTruncated},
      {"cut in the headers", "--" + b + "\r\nContent-Disposition: form", kTruncated},
      {"cut in the blank line", "--" + b + "\r\nA: b\r\n", kTruncated},
      {"cut right after a delimiter", head + "abc\r\n--" + b, kTruncated},
      {"cut after one dash of the end", head + "abc\r\n--" + b + "-", kTruncated},
      {"next part never closed", head + "abc\r\n--" + b + "\r\nA: b\r\n\r\nmore", kTruncated},
      {"junk after the boundary", "--" + b + " x\r\n\r\n", "multipart: malformed boundary line"},
      {"carriage return without line feed", "--" + b + "\rA: b\r\n\r\n",
       "multipart: malformed boundary line"},
      {"header without a colon", "--" + b + "\r\nno colon here\r\n\r\nx\r\n--" + b + "--",
       "multipart: malformed part header"},
      {"header with an empty name", "--" + b + "\r\n: v\r\n\r\nx\r\n--" + b + "--",
       "multipart: malformed part header"},
      {"continuation first", "--" + b + "\r\n folded\r\n\r\nx\r\n--" + b + "--",
       "multipart: malformed part header"},
      {"headers too large", "--" + b + "\r\nX: " + std::string(20000, 'h') + "\r\n\r\nx\r\n--" + b + "--",
       "multipart: part headers too large"},
      {"too many header lines",
       "--" + b + "\r\n" + [] {
         // 2000 header lines of about ten bytes each. The expected error is the same as for one
         // 20000-byte header.
         std::string lines;
         for (int i = 0; i < 2000; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
         return lines;
       }() + "\r\nx\r\n--" + b + "--",
       "multipart: part headers too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each body is fed one byte at a time, 7 at a time, and whole (1 MiB is more than any body
    // here). The error must not depend on where the reads split.
    for (std::size_t every : {std::size_t{1}, std::size_t{7}, std::size_t{1 << 20}}) {
      SCOPED_TRACE(every);
      PiecewiseBody body(c.body, {}, every);
      // Read's buffer is 5 bytes, so content is also pulled in small pieces.
      auto parts = ReadAllParts(body, kBoundary, 5);
      ASSERT_FALSE(parts.ok());
      EXPECT_EQ(parts.error().message(), c.error);
    }
  }

  // The body's own failure (the client went away) comes through unchanged,
  // and the reader stays failed.
  PiecewiseBody cut(head + "abc", {}, 2, Error("unexpected EOF"));
  // The body delivers head + "abc" two bytes at a time, then fails with its own error instead of
  // ending.
  MultipartReader reader(cut, b);
  auto part = reader.NextPart();
  ASSERT_TRUE(part.ok() && part->has_value());
  char buf[64];
  Result<std::size_t> n = std::size_t{0};
  // Reads until the content stops. With no delimiter ahead, the body's failure has to surface from
  // Read itself.
  do {
    n = reader.Read(buf);
  } while (n.ok() && *n > 0);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "unexpected EOF");
  // The failure sticks: NextPart repeats the body's own error rather than reporting a truncation.
  auto again = reader.NextPart();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "unexpected EOF");
}

TEST(FormDataBoundaryTest, TakesTheBoundaryOfFormDataOnly) {
  // 70 characters is the longest boundary accepted; 71 is rejected at the end of the test.
  const std::string seventy(70, 'b');
  struct Case {
    const char* content_type;
    std::string boundary;  // empty: fails with `error`
    std::string error;
  };
  // Media type and parameter names match in any case. A quoted value keeps its spaces and
  // punctuation, and a trailing semicolon is allowed. Missing, empty, invalid-character,
  // trailing-space, duplicated and unclosed boundaries each fail with their own message.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc", ""},
      {"Multipart/Form-Data ; BOUNDARY=\"a b:c?\"", "a b:c?", ""},
      {"multipart/form-data; charset=utf-8; boundary=----x-1;", "----x-1", ""},
      {"", "", "multipart: the request is not multipart/form-data"},
      {"application/json", "", "multipart: the request is not multipart/form-data"},
      {"multipart/mixed; boundary=abc", "", "multipart: the request is not multipart/form-data"},
      {"multipart/form-data", "", "multipart: no boundary in the Content-Type"},
      {"multipart/form-data; name=x", "", "multipart: no boundary in the Content-Type"},
      {"multipart/form-data; boundary=", "", "multipart: invalid boundary in the Content-Type"},
      {"multipart/form-data; boundary=\"\"", "", "multipart: invalid boundary in the Content-Type"},
      {"multipart/form-data; boundary=\"ends in blank \"", "",
       "multipart: invalid boundary in the Content-Type"},
      {"multipart/form-data; boundary=\"a@b\"", "", "multipart: invalid boundary in the Content-Type"},
      {"multipart/form-data; boundary=a; boundary=b", "",
       "multipart: malformed Content-Type parameters"},
      {"multipart/form-data; boundary=\"open", "", "multipart: malformed Content-Type parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto got = FormDataBoundary(c.content_type);
    // An empty expected boundary marks a case that must fail.
    if (c.boundary.empty()) {
      // If the call succeeds anyway, the boundary it returned is printed.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.boundary);
    }
  }
  auto longest = FormDataBoundary("multipart/form-data; boundary=" + seventy);
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(*longest, seventy);
  EXPECT_FALSE(FormDataBoundary("multipart/form-data; boundary=" + seventy + "b").ok());
}

}  // namespace
}  // namespace corvelle::http
