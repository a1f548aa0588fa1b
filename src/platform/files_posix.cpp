/*
 * Thin POSIX wrappers for the agent's file work: recursive directory creation, temporary files
 * written and flushed through a descriptor, rename, removal, directory sync and listing. A failing
 * system call becomes an Error carrying the operation, the path and errno. A WritableFile owns its
 * descriptor from CreateTemp until Close or destruction, and Close marks it closed before closing,
 * so the destructor never closes it twice.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"

namespace corvelle::platform {

// An existing directory succeeds at once, and an existing non-directory fails with ENOTDIR.
// Otherwise the parent is made first, recursively.
Status MakeDirs(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno("mkdir " + dir, ENOTDIR);
  }
  // Trailing slashes are dropped before the parent is found, so "a/b/" yields parent "a". A slash
  // at index 0, as in "/x", stops the recursion at the root.
  std::string parent = dir;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  const auto slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MakeDirs(parent.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Another process may create the directory between the stat and the mkdir, so EEXIST for what
    // is now a directory still counts as success.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Error::FromErrno("mkdir " + dir, err);
  }
  return Ok();
}

Result<WritableFile> WritableFile::CreateTemp(const std::string& dir, std::string_view prefix) {
  std::string name = path::Join(dir, std::string(prefix) + "XXXXXX");
  // mkostemp replaces the six X characters in place, so name ends up holding the path of the file
  // it created.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path::Join(dir, std::string(prefix) + "*"));
  return WritableFile(std::move(name), fd);
}

WritableFile::~WritableFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status WritableFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Error::FromErrno("write " + path_, EBADF);
  // write may accept fewer bytes than asked. The loop moves past what was written and retries
  // after EINTR.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + path_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status WritableFile::Sync() {
  if (fd_ < 0) return Error::FromErrno("sync " + path_, EBADF);
  if (::fsync(fd_) != 0) return Error::FromErrno("sync " + path_);
  return Ok();
}

Status WritableFile::Close() {
  if (fd_ < 0) return Ok();
  const int fd = fd_;
  // Clearing fd_ first makes a second Close return Ok and stops the destructor from closing the
  // descriptor again.
  fd_ = -1;
  // The descriptor is gone whatever close answers; EINTR must not be retried.
  if (::close(fd) != 0 && errno != EINTR) return Error::FromErrno("close " + path_);
  return Ok();
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::FromErrno("rename " + from + " " + to);
  }
  return Ok();
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::FromErrno("remove " + path);
  return Ok();
}

Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + dir);
  const bool ok = ::fsync(fd) == 0;
  // errno is saved here because close may change it.
  const int err = errno;
  ::close(fd);
  if (!ok) return Error::FromErrno("sync " + dir, err);
  return Ok();
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::FromErrno("open " + dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error. Zeroing errno before each call tells the
  // two apart.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Error::FromErrno("readdir " + dir, err);
  return names;
}

}  // namespace corvelle::platform
