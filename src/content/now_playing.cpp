// What plays now: the freshly built manifest read back through the parser,
// resolved at the current time and expanded by weight.
#include <memory>
#include <string>

#include "base/json.h"
#include "content/content.h"
#include "content/manifest_body.h"
#include "manifest/evaluate.h"
#include "manifest/parse.h"

namespace corvelle::content {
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

std::string EncodeJSON(const NowPlaying& answer) {
  // Written straight out rather than through a JSON tree: a long play order
  // is thousands of small objects, and building them costs several times
  // what writing them does.
  std::string out;
  out.reserve(64 + answer.Items.size() * 160);
  out += "{\"items\":[";
  for (std::size_t i = 0; i < answer.Items.size(); ++i) {
    const NowItem& item = answer.Items[i];
    if (i) out += ',';
    out += "{\"ad_id\":";
    json::EncodeString(item.AdID, out);
    out += ",\"url\":";
    json::EncodeString(item.URL, out);
    out += ",\"type\":";
    json::EncodeString(item.Type, out);
    out += ",\"duration_ms\":";
    out += std::to_string(item.DurationMs);
    out += '}';
  }
  out += "],\"poll_after_seconds\":";
  out += std::to_string(answer.PollAfterSeconds);
  out += ",\"generated_at\":";
  json::EncodeString(FormatRFC3339Nano(answer.GeneratedAt), out);
  out += '}';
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
