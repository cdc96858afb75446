// error.hpp -- the error value and the result type used across the project.
//
// An Error is a message with an optional chain of causes, outermost first. Log fields
// named `err` show `message` only; start-up failure reports show the whole chain.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwheel {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // the chain below `message`, outermost first

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  // A new error `msg` whose cause is `cause` (with its own chain below it).
  static Error wrap(std::string msg, Error cause) {
    Error e(std::move(msg));
    e.causes.reserve(cause.causes.size() + 1);
    e.causes.push_back(std::move(cause.message));
    for (auto& c : cause.causes) e.causes.push_back(std::move(c));
    return e;
  }

  bool operator==(const Error&) const = default;
};

// Either a value of T or an Error. T must not itself be Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(ok()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(ok()); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return *std::get_if<1>(&v_); }
  Error&& error() && { assert(!ok()); return std::move(*std::get_if<1>(&v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& { assert(failed_); return err_; }
  Error&& error() && { assert(failed_); return std::move(err_); }

 private:
  Error err_;
  bool failed_ = false;
};

}  // namespace tarnwheel
