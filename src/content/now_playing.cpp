// What plays now: the freshly built manifest read back through the parser,
// resolved at the current time and expanded by weight.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "content/content.h"
#include "content/manifest_body.h"
#include "manifest/evaluate.h"
#include "manifest/parse.h"

namespace corvelle::content {
namespace {

namespace bj = boost::json;

bj::value Text(std::string_view s) { return bj::string_view(s.data(), s.size()); }

}  // namespace

std::vector<NowItem> mapItems(const manifest::Manifest& manifest,
                              std::span<const manifest::ScheduleItem> order) {
  std::vector<NowItem> out;
  out.reserve(order.size());
  for (const manifest::ScheduleItem& entry : order) {
    const manifest::MediaEntry* media = manifest.Media_(entry.AdID);
    if (!media) continue;  // never for a document that passed Parse
    out.push_back(NowItem{.AdID = entry.AdID,
                          .URL = media->URL,
                          .Type = std::string(manifest::ToString(media->Type)),
                          .DurationMs = entry.DurationMs});
  }
  return out;
}

bj::value ToJSON(const NowPlaying& answer) {
  bj::array items;
  items.reserve(answer.Items.size());
  for (const NowItem& item : answer.Items) {
    bj::object o;
    o.reserve(4);
    o.emplace("ad_id", Text(item.AdID));
    o.emplace("url", Text(item.URL));
    o.emplace("type", Text(item.Type));
    o.emplace("duration_ms", item.DurationMs);
    items.push_back(std::move(o));
  }
  bj::object out;
  out.reserve(3);
  out.emplace("items", std::move(items));
  out.emplace("poll_after_seconds", answer.PollAfterSeconds);
  out.emplace("generated_at", FormatRFC3339Nano(answer.GeneratedAt));
  return out;
}

Result<NowPlaying> Service::NowPlaying(std::stop_token stop) {
  content::NowPlaying answer;
  answer.GeneratedAt = clock_();
  auto body = buildBody(std::move(stop));
  if (!body) return body.error();
  const std::string document = serializeBody(*body);
  // The same rules as every reader of the document: a stored text that the
  // schedule editor accepted but the format does not fails here.
  auto parsed = manifest::Parse(document);
  if (!parsed) return parsed.error().Wrap("generated manifest invalid: ");
  const manifest::Resolution now = manifest::Resolve(*parsed, clock_());
  auto order = manifest::WeightedOrder(now.Items);
  if (!order) return order.error();
  answer.Items = mapItems(*parsed, *order);
  return answer;
}

}  // namespace corvelle::content
