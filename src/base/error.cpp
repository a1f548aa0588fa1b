/*
 * Implements the error value. The constructors pair a message with an optional kind, and the
 * factories build kinds from errno or from the standard cancel and timeout codes. Is searches the
 * list of kinds, which Wrap copies and Join concatenates. Kinds are compared as whole
 * std::error_code values, so both the number and the category must match.
 */
#include "base/error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvelle {

Error::Error(std::string message) : message_(std::move(message)) {}

Error::Error(std::error_code kind, std::string message)
    : message_(std::move(message)), kinds_{kind} {}

Error Error::FromCode(std::error_code kind) { return Error(kind, kind.message()); }

Error Error::FromErrno(std::string_view context) {
  return FromErrno(context, errno);
}

Error Error::FromErrno(std::string_view context, int err) {
  std::string msg(context);
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(err);
  return Error(std::error_code(err, std::generic_category()), std::move(msg));
}

Error Error::Cancelled() {
  return Error(std::make_error_code(std::errc::operation_canceled),
               "context canceled");
}

Error Error::DeadlineExceeded() {
  return Error(std::make_error_code(std::errc::timed_out),
               "context deadline exceeded");
}

bool Error::Is(std::error_code kind) const {
  return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
}

bool Error::Is(const Error& sentinel) const {
  // Only the sentinel's first kind is looked up, and a sentinel built from a message alone has no
  // kinds and never matches.
  return !sentinel.kinds_.empty() && Is(sentinel.kinds_.front());
}

bool Error::IsCancelled() const {
  return Is(std::make_error_code(std::errc::operation_canceled));
}

Error Error::Wrap(std::string_view prefix) const {
  Error wrapped(std::string(prefix) + message_);
  wrapped.kinds_ = kinds_;
  return wrapped;
}

std::optional<Error> Error::Join(const std::optional<Error>& first,
                                 const std::optional<Error>& second) {
  if (!first) return second;
  if (!second) return first;
  Error joined(first->message_ + "\n" + second->message_);
  // Kinds keep their order, the first error's before the second's, and duplicates are kept, which
  // Is tolerates since it only searches.
  joined.kinds_ = first->kinds_;
  joined.kinds_.insert(joined.kinds_.end(), second->kinds_.begin(),
                       second->kinds_.end());
  return joined;
}

}  // namespace corvelle
