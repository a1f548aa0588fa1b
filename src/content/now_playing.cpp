// What plays now: the freshly built manifest read back through the parser,
// resolved at the current time and expanded by weight.
#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <memory>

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
                              std::span<const manifest::ScheduleItem> items,
                              std::span<const std::size_t> order) {
  // Each item's media entry, looked up once however often the item plays.
  std::vector<const manifest::MediaEntry*> media(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) media[i] = manifest.Media_(items[i].AdID);
  std::vector<NowItem> out;
  out.reserve(order.size());
  for (const std::size_t p : order) {
    const manifest::MediaEntry* entry = media[p];
    if (!entry) continue;  // never for a document that passed Parse
    out.push_back(NowItem{.AdID = entry->AdID,
                          .URL = entry->URL,
                          .Type = manifest::ToString(entry->Type),
                          .DurationMs = items[p].DurationMs});
  }
  return out;
}

bj::value ToJSON(const NowPlaying& answer) {
  // Thousands of small objects and texts: one growing block instead of an
  // allocation each; the value holds the block and frees it when it goes.
  const bj::storage_ptr block = bj::make_shared_resource<bj::monotonic_resource>();
  bj::array items(block);
  items.reserve(answer.Items.size());
  for (const NowItem& item : answer.Items) {
    bj::object& o = items.emplace_back(bj::object(block)).get_object();
    o.reserve(4);
    o.emplace("ad_id", Text(item.AdID));
    o.emplace("url", Text(item.URL));
    o.emplace("type", Text(item.Type));
    o.emplace("duration_ms", item.DurationMs);
  }
  bj::object out(block);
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
  // The answer's texts point into the manifest's media entries.
  auto held = std::make_shared<const manifest::Manifest>(std::move(*parsed));
  const manifest::Resolution now = manifest::Resolve(*held, clock_());
  auto order = manifest::WeightedPositions(now.Items);
  if (!order) return order.error();
  answer.Items = mapItems(*held, now.Items, *order);
  answer.Texts = std::move(held);
  return answer;
}

}  // namespace corvelle::content
