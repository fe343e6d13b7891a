// Error values shared by every component.
//
// An `Error` is a typed cause (an `ApiError`, an errno, a plain message) wrapped in a chain of
// short contexts that name the step that failed ("get item", "download"). Callers add context as
// the error travels outwards and can still find the typed cause with `find<T>()`, as the poll tick
// does when it looks for the `ApiError` behind a failed change poll.
//
// Thread safety: an Error is a plain value; distinct objects may be used from distinct threads.
#pragma once

#include <any>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra_core {

class Error {
 public:
  // A cause that is only text.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A typed cause with its display text; `find<T>()` returns it later.
  template <class T>
  static Error from(T cause, std::string message) {
    Error e(std::move(message));
    e.cause_ = std::move(cause);
    return e;
  }

  // Wraps the error in one more context (the new outermost message). Returns *this for chaining.
  Error& context(std::string ctx) & {
    contexts_.push_back(std::move(ctx));
    return *this;
  }
  Error&& context(std::string ctx) && {
    contexts_.push_back(std::move(ctx));
    return std::move(*this);
  }

  // The outermost message: the last context added, or the cause's text when there is none.
  const std::string& outermost_message() const {
    return contexts_.empty() ? message_ : contexts_.back();
  }

  // The cause's own text, without contexts.
  const std::string& cause_message() const { return message_; }

  // Contexts from the outermost inwards, then the cause: "download: get item: not found".
  std::string full_message() const;

  // The typed cause, when the chain holds one of type T.
  template <class T>
  const T* find() const {
    return std::any_cast<T>(&cause_);
  }

  // Contexts, innermost first.
  const std::vector<std::string>& contexts() const { return contexts_; }

 private:
  std::string message_;
  std::vector<std::string> contexts_;
  std::any cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// `return fail("text")` inside a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// Adds a context to the error of a result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> r, std::string ctx) {
  if (!r) r.error().context(std::move(ctx));
  return r;
}

}  // namespace ovra_core
