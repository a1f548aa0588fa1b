#include "content/content.h"

#include <cerrno>
#include <chrono>
#include <vector>

#include "base/path.h"
#include "content/manifest_body.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/sha256.h"

namespace corvelle::content {
namespace {

enum class Errc { kUnsupportedMedia = 1, kAdInUse = 2 };

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "content"; }
  std::string message(int code) const override {
    switch (static_cast<Errc>(code)) {
      case Errc::kUnsupportedMedia: return "only image/* and video/* uploads are supported";
      case Errc::kAdInUse: return "this ad is used by a playlist; remove it there first";
    }
    return "content error";
  }
};

std::error_code MakeCode(Errc e) {
  static const Category category;
  return {static_cast<int>(e), category};
}

// The upload's bytes pass through this one buffer on their way to the disk.
constexpr std::size_t kCopyBufferSize = 128 * 1024;

constexpr std::string_view kTempPrefix = "upload-";

// Whether the text has the form of every ad id: a UUID in canonical
// lowercase text. Only such names in the media folder belong to ads.
bool IsAdID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

const Error ErrUnsupportedMedia = Error::FromCode(MakeCode(Errc::kUnsupportedMedia));
const Error ErrAdInUse = Error::FromCode(MakeCode(Errc::kAdInUse));

Result<std::unique_ptr<Service>> Service::New(store::Store& store, std::string media_dir,
                                              Clock clock) {
  if (Status s = platform::MakeDirs(media_dir, 0750); !s) return s.error();
  // Uploads cut off by a crash leave their temporary files; no upload of
  // this process has started yet, so none of them is still being written.
  // Failing to remove one is not a reason to refuse to start.
  if (auto names = platform::ListDir(media_dir); names) {
    for (const std::string& name : *names) {
      if (name.starts_with(kTempPrefix)) (void)platform::Remove(path::Join(media_dir, name));
    }
  }
  return std::unique_ptr<Service>(new Service(store, std::move(media_dir), std::move(clock)));
}

std::string Service::MediaPath(std::string_view id) const { return path::Join(media_dir_, id); }

Result<store::Ad> Service::SaveAd(std::stop_token stop, std::string_view name,
                                  std::string_view media_type, ByteSource& body) {
  return SaveAd(std::move(stop), [&] { return std::string(name); }, media_type, body);
}

Result<store::Ad> Service::SaveAd(std::stop_token stop, const std::function<std::string()>& name,
                                  std::string_view media_type, ByteSource& body) {
  std::string kind;
  if (media_type.starts_with("image/")) {
    kind = "image";
  } else if (media_type.starts_with("video/")) {
    kind = "video";
  } else {
    return ErrUnsupportedMedia;
  }
  const std::string id = platform::NewUUID();

  auto file = platform::WritableFile::CreateTemp(media_dir_, kTempPrefix);
  if (!file) return file.error();
  // On every way out the temporary path goes; after the rename it names
  // nothing any more.
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() {
      if (!path.empty()) (void)platform::Remove(path);
    }
  } temp{file->path()};

  platform::Sha256 hash;
  std::int64_t size = 0;
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    if (stop.stop_requested()) return Error::Cancelled();
    auto n = body.Read(buffer);
    if (!n) return n.error();
    if (*n == 0) break;
    const std::string_view chunk(buffer.data(), *n);
    if (Status s = file->Write(chunk); !s) return s.error();
    hash.Update(chunk);
    size += static_cast<std::int64_t>(*n);
  }
  // The content reaches the disk before the file gets its final name, so a
  // crash never leaves a partial file under an ad's id.
  if (Status s = file->Sync(); !s) return s.error();
  if (Status s = file->Close(); !s) return s.error();
  if (size == 0) return Error("uploaded file is empty");

  store::Ad ad;
  ad.ID = id;
  ad.Name = name();
  ad.Type = kind;
  ad.MimeType = std::string(media_type);
  ad.SizeBytes = size;
  ad.SHA256 = hash.HexDigest();
  ad.CreatedAt = FromUnixSeconds(UnixSeconds(std::chrono::system_clock::now()));

  const std::string final_path = MediaPath(id);
  if (Status s = platform::Rename(temp.path, final_path); !s) return s.error();
  temp.path.clear();
  // The rename reaches the disk before the row does, so the row never names
  // a file that a power cut could take back.
  Status s = platform::SyncDir(media_dir_);
  if (s) s = store_.CreateAd(stop, ad);
  if (!s) {
    (void)platform::Remove(final_path);
    return s.error();
  }
  return ad;
}

Status Service::DeleteAd(std::stop_token stop, std::string_view id) {
  auto in_use = store_.AdInUse(stop, id);
  if (!in_use) return in_use.error();
  if (*in_use) return ErrAdInUse;
  if (Status s = store_.DeleteAd(stop, id); !s) return s;
  const std::string file = MediaPath(id);
  // Other names in the folder (an upload's temporary file) are not ads'.
  if (!IsAdID(id)) return Error::FromErrno("remove " + file, ENOENT);
  return platform::Remove(file);
}

std::string Service::Timezone(std::stop_token stop) {
  return zoneOrUTC(store_.Get(std::move(stop), "host.timezone"));
}

}  // namespace corvelle::content
