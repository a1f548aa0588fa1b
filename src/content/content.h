// The content service: the media library (one file per ad in the media
// folder beside its row in the database), the host time zone setting, and,
// later, manifest building and now playing over the same store.
#ifndef CORVELLE_CONTENT_CONTENT_H_
#define CORVELLE_CONTENT_CONTENT_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "store/store.h"

namespace corvelle::content {

// "only image/* and video/* uploads are supported": SaveAd refuses the media
// type before reading or writing anything.
extern const Error ErrUnsupportedMedia;
// "this ad is used by a playlist; remove it there first": DeleteAd deletes
// nothing.
extern const Error ErrAdInUse;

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
  static Result<std::unique_ptr<Service>> New(store::Store& store, std::string media_dir);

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

 private:
  Service(store::Store& store, std::string media_dir)
      : store_(store), media_dir_(std::move(media_dir)) {}

  store::Store& store_;
  const std::string media_dir_;
};

}  // namespace corvelle::content

#endif  // CORVELLE_CONTENT_CONTENT_H_
