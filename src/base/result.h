// Result<T>: a value or an Error, the return type of every fallible operation.
// Status (Result<void>) is success or an Error.
#ifndef CORVELLE_BASE_RESULT_H_
#define CORVELLE_BASE_RESULT_H_

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace corvelle {

template <typename T>
class [[nodiscard]] Result {
  // Barring T = Error keeps the two converting constructors distinct, so returning an Error always
  // means failure.
  static_assert(!std::is_same_v<std::decay_t<T>, Error>);

 public:
  // Implicit, so a function can return either a value or an Error directly; the variant index
  // records which one it holds.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // The accessors check ok() only by assert, so in NDEBUG builds a wrong call reaches std::get,
  // which throws std::bad_variant_access.
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // The rvalue overload moves the value out, as in auto v = std::move(result).value();
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  // An empty optional means success, so passing the Join of two absent errors gives Ok.
  Result(std::optional<Error> error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(!ok());
    return *error_;
  }
  // The error as an optional, for Error::Join.
  const std::optional<Error>& maybe_error() const { return error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace corvelle

#endif  // CORVELLE_BASE_RESULT_H_
