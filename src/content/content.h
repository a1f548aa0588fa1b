// The content service: the media library (one file per ad in the media
// folder beside its row in the database), the host time zone setting, the
// manifest document built from the database, and what plays now.
#ifndef CORVELLE_CONTENT_CONTENT_H_
#define CORVELLE_CONTENT_CONTENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "store/store.h"

namespace corvelle::content {

// "only image/* and video/* uploads are supported": SaveAd refuses the media
// type before reading or writing anything.
extern const Error ErrUnsupportedMedia;
// "this ad is used by a playlist; remove it there first": DeleteAd deletes
// nothing.
extern const Error ErrAdInUse;

// One entry of the play order a screen is given. The texts are views into
// storage that the NowPlaying answer holding the entry keeps alive (Texts):
// an entry is valid as long as its answer, or a copy of it, exists. The same
// media entry occurs many times in a long play order; its texts are held once.
struct NowItem {
  std::string_view AdID;
  std::string_view URL;   // "/api/screen/media/" + AdID
  std::string_view Type;  // "image" or "video"
  std::int64_t DurationMs = 0;  // of the playlist item, not the media's own
};

// What plays now, in play order: an item of weight n occurs n times.
// Copyable; copies share the texts.
struct NowPlaying {
  std::vector<NowItem> Items;  // empty when nothing plays
  std::int64_t PollAfterSeconds = 30;
  SystemTime GeneratedAt;
  std::shared_ptr<const void> Texts;  // what the views of Items point into
};

// The answer as GET /api/screen/now sends it: {"items":[{"ad_id","url",
// "type","duration_ms"}...],"poll_after_seconds","generated_at"} in that key
// order, "items" [] when empty, generated_at RFC 3339 in UTC with the
// fraction of the second (trailing zeros dropped).
std::string EncodeJSON(const NowPlaying& answer);

// The manifest document as GET /api/screen/manifest serves it.
struct ManifestDocument {
  std::string Bytes;        // compact JSON, no trailing line break
  std::string ContentHash;  // 64 lowercase hex digits; the entity tag's content
};

// The source of the current time; tests choose instants with their own.
using Clock = std::function<SystemTime()>;
inline SystemTime SystemNow() { return std::chrono::system_clock::now(); }

struct mBody;

// A stream of bytes read once to its end, such as the file part of an upload.
// Not safe for concurrent use.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes; 0 means the stream has ended.
  virtual Result<std::size_t> Read(std::span<char> out) = 0;
};

// Safe for concurrent use: it holds no state of its own besides the store and
// the folder, and every upload works on its own id and temporary file.
class Service {
 public:
  // Creates the media folder with any missing parents (0750; an existing
  // folder is fine) and removes the "upload-*" files that uploads cut off by
  // an earlier crash left there: nothing can still be writing them, because
  // the service is made once at start-up, before the server listens.
  // `clock` gives the current time to manifest building and now playing.
  static Result<std::unique_ptr<Service>> New(store::Store& store, std::string media_dir,
                                              Clock clock = SystemNow);

  // Stores an uploaded file as a new ad. In order: the kind from the media
  // type ("image/..." or "video/..." exactly, else ErrUnsupportedMedia before
  // anything is read or created); the body is streamed once through a small
  // fixed buffer into an "upload-XXXXXX" temporary file in the media folder
  // while being hashed with SHA-256; an empty body fails with "uploaded file
  // is empty"; the file is flushed to disk, renamed to the new ad's id and the
  // folder flushed; then the row is inserted. Any failure (reading the body,
  // the file system, the insert, cancellation) returns its error and leaves
  // neither a row nor a file behind. The Ad returned has no DurationMs.
  Result<store::Ad> SaveAd(std::stop_token stop, std::string_view name,
                           std::string_view media_type, ByteSource& body);

  // The same, for callers that learn the name only after the file: `name` is
  // asked once the body has ended, before the file is renamed (the upload
  // form may send its "name" field after the file part).
  Result<store::Ad> SaveAd(std::stop_token stop, const std::function<std::string()>& name,
                           std::string_view media_type, ByteSource& body);

  // Deletes an ad: ErrAdInUse when a playlist item names it (nothing is
  // deleted); otherwise the row goes first, then the file. When the file
  // cannot be removed (already gone, for example) that error is returned and
  // the row stays deleted. An id without a row fails at the file step; an id
  // that is not in the form of an ad id never touches the media folder.
  Status DeleteAd(std::stop_token stop, std::string_view id);

  // The media folder joined with the id, cleaned.
  std::string MediaPath(std::string_view id) const;

  // The host time zone name: the stored "host.timezone", or "UTC" when it is
  // missing, empty or cannot be read.
  std::string Timezone(std::stop_token stop);

  // The manifest document built afresh from the database (manifest_builder.cpp):
  // the zone, and every active schedule that has items with the media those
  // items use. The content hash stays the same from one build to the next
  // while nothing a screen would play changes. The document is not
  // validated: stored texts are served as they are. A failing query returns
  // its error and no document.
  Result<ManifestDocument> ManifestJSON(std::stop_token stop);

  // What plays now (now_playing.cpp): the manifest built, serialised and read
  // back through the manifest parser, resolved at the current time in the
  // host zone, ordered by weight and mapped to media URLs. Fails with the
  // store's error unchanged; with "generated manifest invalid: " + the
  // parser's message when a stored schedule holds a malformed text (the error
  // still Is(manifest::ManifestError)); with WeightedOrder's error when the
  // play order would be too long. No partial answer on any failure.
  Result<content::NowPlaying> NowPlaying(std::stop_token stop);

 private:
  Service(store::Store& store, std::string media_dir, Clock clock)
      : store_(store), media_dir_(std::move(media_dir)), clock_(std::move(clock)) {}

  // The body of the manifest document from one read transaction.
  Result<mBody> buildBody(std::stop_token stop);

  store::Store& store_;
  const std::string media_dir_;
  const Clock clock_;
};

}  // namespace corvelle::content

#endif  // CORVELLE_CONTENT_CONTENT_H_
