#pragma once
// The one error text for database failures, and the small Result type that
// carries expected failures inside the core.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

// "db: " followed by the database layer's own message.
std::string db_err(const std::exception& e);
std::string db_err(const std::string& message);

// Text of the failure a single-row query reports when it finds nothing.
inline constexpr const char* kNoRows = "Query returned no rows";

// What kind of failure a page call met, carried beside its text: callers
// decide on the kind, never on the words, which a page or a time-out may
// share. Other: anything that is not a page call's own outcome.
enum class Fail : unsigned char {
  Other,
  NoWindow,   // the account has no window open
  TimedOut,   // the page gave no answer in time
  ViewGone,   // the view closed, crashed or loaded another page mid-call
  PageError,  // the page answered with a failure, or refused the script
  SignedOut,  // the page shows its site's sign-in (or a check that needs the user)
};

struct Error {
  std::string text;
  Fail kind = Fail::Other;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return std::get<1>(v_).text; }
  // Other for a success.
  Fail kind() const { return ok() ? Fail::Other : std::get<1>(v_).kind; }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e.text)), kind_(e.kind) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *err_; }
  Fail kind() const { return kind_; }

 private:
  std::optional<std::string> err_;
  Fail kind_ = Fail::Other;
};

inline Error err(std::string text, Fail kind = Fail::Other) { return Error{std::move(text), kind}; }
// A failure of another text that keeps the kind of `r`'s.
template <class R>
Error err_as(const R& r, std::string text) {
  return Error{std::move(text), r.kind()};
}
