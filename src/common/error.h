// The one error type of the program: a one-line message. Layers that add
// context rethrow with a fixed prefix before the cause's message; the cause's
// text stays inside, so callers can still test it ("no such table", ...).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ferrowain {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

namespace detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
template <class T>
  requires std::is_integral_v<T>
inline void append(std::string& out, T v) {
  out.append(std::to_string(v));
}
}  // namespace detail

// Concatenates texts and integers into one string.
template <class... Args>
std::string cat(const Args&... args) {
  std::string out;
  (detail::append(out, args), ...);
  return out;
}

// True when the message of e contains needle (the program's way of
// recognising a cause through any number of prefixes).
inline bool messageHas(const std::exception& e, std::string_view needle) {
  return std::string_view(e.what()).find(needle) != std::string_view::npos;
}

// Runs f; an Error (or any std::exception) escaping it is rethrown as an
// Error whose message is prefix + the cause's message.
template <class F>
auto withPrefix(std::string_view prefix, F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (const std::exception& e) {
    throw Error(cat(prefix, e.what()));
  }
}

// Go-style %q of a text: double-quoted, with escapes for quotes, backslashes,
// control characters and invalid UTF-8; printable characters as they are.
std::string quoteText(std::string_view s);

// Removes trailing newlines and turns inner line breaks into spaces, so a
// driver message fits on one line.
std::string oneLine(std::string_view s);

}  // namespace ferrowain
