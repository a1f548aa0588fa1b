// The project's one error type. Errors travel as values beside results; nothing
// is thrown across modules. An error carries a message for people (it reaches
// log lines and the "detail" of HTTP answers) and the kinds that callers test.
#ifndef CORVELLE_BASE_ERROR_H_
#define CORVELLE_BASE_ERROR_H_

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvelle {

// Immutable value; safe to copy between threads.
//
// Kinds are std::error_code values. A module that has errors its callers must
// tell apart (ErrAdInUse, ErrScreenNotFound, ...) declares an enum with its own
// error category and compares with Is(), which also sees through wrapping and
// joining. Operating-system failures keep their errno-based code, so Is() can
// ask for std::errc::no_such_file_or_directory and the like.
class Error {
 public:
  // A plain error that callers do not tell apart from others.
  explicit Error(std::string message);
  // An error of a given kind, with its own message.
  Error(std::error_code kind, std::string message);

  // An error of a given kind whose message is the kind's own text.
  static Error FromCode(std::error_code kind);
  // The calling thread's errno, prefixed like "open /path: " + strerror.
  static Error FromErrno(std::string_view context);
  static Error FromErrno(std::string_view context, int err);
  // The caller's cancellation signal fired ("context canceled").
  static Error Cancelled();
  // A deadline passed before the work finished ("context deadline exceeded").
  static Error DeadlineExceeded();

  const std::string& message() const { return message_; }

  // Whether this error, or any error it wraps or joins, has the kind.
  bool Is(std::error_code kind) const;
  // Whether this error has the (first) kind of a sentinel error value.
  bool Is(const Error& sentinel) const;
  bool IsCancelled() const;

  // A new error whose message is prefix + this message; the kinds stay
  // reachable, as with Go's "%w".
  Error Wrap(std::string_view prefix) const;

  // Joins errors: the message is their messages separated by a line break,
  // leaving out whichever is absent; every kind stays reachable.
  static std::optional<Error> Join(const std::optional<Error>& first,
                                   const std::optional<Error>& second);

 private:
  std::string message_;
  std::vector<std::error_code> kinds_;  // first entry is this error's own kind
};

}  // namespace corvelle

#endif  // CORVELLE_BASE_ERROR_H_
