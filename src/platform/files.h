// File-system operations the media library needs, with errors that name the
// operation and the path ("rename a b: No such file or directory"): folders
// with parents, uniquely named temporary files written and flushed to disk,
// rename, removal, listing, and flushing a folder's entries.
#ifndef CORVELLE_PLATFORM_FILES_H_
#define CORVELLE_PLATFORM_FILES_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvelle::platform {

// Creates the folder and any missing parents with the given permission bits
// (an existing folder is fine and keeps its own).
Status MakeDirs(const std::string& dir, unsigned mode);

// A file open for writing. Closed (without flushing) when destroyed; the
// file itself stays. Not safe for concurrent use.
class WritableFile {
 public:
  // Creates a new file in dir named prefix + a random suffix, readable and
  // writable by the owner only. It never replaces an existing file.
  static Result<WritableFile> CreateTemp(const std::string& dir, std::string_view prefix);
  WritableFile(WritableFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
  }
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;
  ~WritableFile();

  const std::string& path() const { return path_; }
  // Writes all of bytes.
  Status Write(std::string_view bytes);
  // Flushes the file's content to the disk.
  Status Sync();
  // Closes; later calls fail. Closing twice is a no-op.
  Status Close();

 private:
  WritableFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// Renames within one file system, replacing nothing that is a folder.
Status Rename(const std::string& from, const std::string& to);
// Removes a file.
Status Remove(const std::string& path);
// Flushes the folder's entries (creations, renames) to the disk.
Status SyncDir(const std::string& dir);
// The names of the entries in a folder, without "." and "..".
Result<std::vector<std::string>> ListDir(const std::string& dir);

}  // namespace corvelle::platform

#endif  // CORVELLE_PLATFORM_FILES_H_
