/*
 * Fetches the release list from the release service and turns its JSON into ReleaseItem records.
 * LatestReleases checks the base URL and issues one GET through the Transport with a timeout and a
 * body limit. It then either maps a non-2xx answer to an APIError or decodes the body with
 * DecodeItems. Decoding parses into an arena that lives only for the call, matches keys
 * case-insensitively and names the path of any field with the wrong type. Errors from non-2xx
 * answers carry the cloud category's kind, so callers can test them against ErrAPI.
 */
#include "cloud/client.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <string>
#include <system_error>
#include <utility>

namespace corvelle::cloud {
namespace {

namespace json = boost::json;
namespace urls = boost::urls;

class CloudCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "cloud"; }
  std::string message(int) const override { return "release service answered with an error"; }
};

const std::error_category& Category() {
  // A function-local static gives a single category object, and std::error_code compares
  // categories by address.
  static const CloudCategory category;
  return category;
}

// JSON nesting accepted inside an answer (unknown keys may nest deeply).
constexpr std::size_t kMaxDepth = 10000;

// Case folding covers ASCII only: keys such as "Items" or "SIZE_BYTES" match, while non-ASCII
// bytes must be equal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

Error TypeError(std::string_view where, std::string_view want, const json::value& got) {
  // A decode error at the top level reads, for example, "the answer: want an object, got an
  // array".
  std::string msg = where.empty() ? std::string("the answer") : std::string(where);
  msg += ": want ";
  msg += want;
  msg += ", got ";
  msg += KindName(got);
  return Error(std::move(msg));
}

// The decoders below follow the usual JSON-to-record rules: null leaves a
// field as it is, the last of repeated keys wins.

Status ReadText(const json::value& v, std::string_view where, std::string* out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return TypeError(where, "a string", v);
  *out = std::string(v.get_string());
  return Ok();
}

Status ReadInt64(const json::value& v, std::string_view where, std::int64_t* out) {
  if (v.is_null()) return Ok();
  // For instance 12.0 parses as a double and is refused with "items[0].size_bytes: want a 64-bit
  // integer, got a number".
  if (!v.is_int64()) {
    // Fractions, exponents and numbers beyond the signed 64-bit range do
    // not fit an integer field.
    return TypeError(where, "a 64-bit integer", v);
  }
  *out = v.get_int64();
  return Ok();
}

struct TextField {
  std::string_view key;
  std::string ReleaseItem::*member;
};
constexpr TextField kItemTextFields[] = {
    {"version", &ReleaseItem::Version},   {"os", &ReleaseItem::OS},
    {"filename", &ReleaseItem::Filename}, {"sha256", &ReleaseItem::SHA256},
    {"download_url", &ReleaseItem::DownloadURL},
};

Status ReadItem(const json::value& v, const std::string& where, ReleaseItem* item) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return TypeError(where, "an object", v);
  for (const auto& kv : v.get_object()) {
    const std::string_view key = kv.key();
    if (EqualFold(key, "size_bytes")) {
      if (Status s = ReadInt64(kv.value(), where + ".size_bytes", &item->SizeBytes); !s) return s;
      continue;
    }
    // Each key is compared with the table entries in turn; the first match is read, the rest are
    // skipped, and unknown keys are ignored.
    for (const TextField& f : kItemTextFields) {
      if (!EqualFold(key, f.key)) continue;
      const std::string at = where + "." + std::string(f.key);
      if (Status s = ReadText(kv.value(), at, &(item->*f.member)); !s) return s;
      break;
    }
  }
  return Ok();
}

Result<json::value> Parse(std::string_view body, json::monotonic_resource& arena) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  // The value's storage comes from arena, so it must not outlive the caller's arena; the decoders
  // copy strings out before returning.
  json::value v = json::parse(body, ec, &arena, options);
  if (ec) return Error(ec.message());
  return v;
}

Result<std::vector<ReleaseItem>> DecodeItems(std::string_view body) {
  json::monotonic_resource arena;
  auto v = Parse(body, arena);
  if (!v) return v.error();
  std::vector<ReleaseItem> items;
  if (v->is_null()) return items;
  if (!v->is_object()) return TypeError("", "an object", *v);
  for (const auto& kv : v->get_object()) {
    if (!EqualFold(kv.key(), "items")) continue;
    const json::value& list = kv.value();
    // A later "items": null clears what an earlier key filled, so the last repeated key wins.
    if (list.is_null()) {
      items.clear();
      continue;
    }
    if (!list.is_array()) return TypeError("items", "an array", list);
    // Items are reset to defaults before filling, so fields that an entry omits or sets to null
    // keep their defaults rather than values from an earlier "items" key.
    items.assign(list.get_array().size(), ReleaseItem{});
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string where = "items[" + std::to_string(i) + "]";
      if (Status s = ReadItem(list.get_array()[i], where, &items[i]); !s) return s.error();
    }
  }
  return items;
}

// The URL with a password replaced, for error messages.
std::string Redacted(const urls::url_view& u) {
  if (!u.has_password()) return std::string(u.buffer());
  urls::url copy(u);
  copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

}  // namespace

// Uses the same code 1 and category as AsError, so Is(ErrAPI) holds for every error built from an
// APIError.
const Error ErrAPI(std::error_code(1, Category()), "release service answered with an error");

std::string APIError::Error() const {
  // Precedence is detail, then title, then status; e.g. a 503 with an empty body gives "request
  // failed with status 503", and a code "x" would add " (x)".
  std::string msg = !Detail.empty()  ? Detail
                    : !Title.empty() ? Title
                                     : "request failed with status " + std::to_string(Status);
  if (!Code.empty()) msg += " (" + Code + ")";
  return msg;
}

corvelle::Error APIError::AsError() const {
  return corvelle::Error(std::error_code(1, Category()), Error());
}

APIError parseAPIError(int status, std::string_view body) {
  APIError e;
  e.Status = status;
  json::monotonic_resource arena;
  auto v = Parse(body, arena);
  // A body that is not JSON, is null or is not an object leaves only the status.
  if (!v || v->is_null()) return e;
  if (!v->is_object()) return e;
  APIError fields;
  fields.Status = status;
  for (const auto& kv : v->get_object()) {
    const std::string_view key = kv.key();
    Status s;
    if (EqualFold(key, "code")) {
      s = ReadText(kv.value(), "code", &fields.Code);
    } else if (EqualFold(key, "title")) {
      s = ReadText(kv.value(), "title", &fields.Title);
    } else if (EqualFold(key, "detail")) {
      s = ReadText(kv.value(), "detail", &fields.Detail);
    }
    // One field of the wrong type discards every field and returns the status-only value e, not
    // the partly filled one.
    if (!s) return e;  // not a valid error body: only the status
  }
  return fields;
}

Result<std::vector<ReleaseItem>> DecodeReleases(std::string_view body) {
  auto items = DecodeItems(body);
  if (!items) return items.error().Wrap("decode release list: ");
  return items;
}

std::shared_ptr<Client> Client::New(std::string base_url) {
  return std::make_shared<Client>(std::move(base_url), NewTransport());
}

Client::Client(std::string base_url, std::unique_ptr<Transport> http,
               std::chrono::milliseconds timeout)
    : baseURL_(std::move(base_url)), http_(std::move(http)), timeout_(timeout) {}

Result<std::vector<ReleaseItem>> Client::LatestReleases(std::stop_token stop) const {
  const std::string url = baseURL_ + std::string(kReleasesPath);
  auto parsed = urls::parse_absolute_uri(url);
  // The URL itself stays out of the message: it may carry a password.
  if (!parsed) return Error("invalid release service URL: " + parsed.error().message());
  const urls::scheme scheme = parsed->scheme_id();
  if (scheme != urls::scheme::http && scheme != urls::scheme::https) {
    return Error("unsupported protocol scheme \"" + std::string(parsed->scheme()) + "\"");
  }
  if (parsed->encoded_host().empty()) return Error("no host in release service URL");

  HttpGet request;
  request.url = url;
  request.headers = {"Accept: application/json"};
  request.timeout = timeout_;
  request.body_limit = kMaxBodyBytes;
  auto answer = http_->Get(std::move(stop), request);
  // Wrap keeps the transport error's kinds for callers' Is tests; the prefix shows the URL with
  // any password masked.
  if (!answer) return answer.error().Wrap("GET " + Redacted(*parsed) + ": ");

  // Any status outside 200 to 299 becomes an APIError, even when its body is a valid release list.
  if (answer->status < 200 || answer->status >= 300) {
    return parseAPIError(answer->status, answer->body).AsError();
  }
  auto items = DecodeItems(answer->body);
  if (!items) {
    // If the transport cut the body at kMaxBodyBytes, the message says so, since the decode error
    // then concerns truncated text.
    const std::string cut = answer->cut_off ? "body cut off after " +
                                                  std::to_string(kMaxBodyBytes) + " bytes: "
                                            : "";
    return items.error().Wrap("decode release list: " + cut);
  }
  return items;
}

}  // namespace corvelle::cloud
