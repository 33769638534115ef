// The one error type of the program: a one-line message and, for a
// database's own error, its code: the SQLSTATE a PostgreSQL server sent, or
// SQLite's extended result code. Layers that add context rethrow with a fixed
// prefix before the cause's message and keep the code, so a caller recognises
// a cause by its code whatever language the server speaks.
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

  // A PostgreSQL error with the SQLSTATE the server sent ("" when none).
  static Error postgres(const std::string& message, std::string sqlstate) {
    Error e(message);
    e.sqlstate_ = std::move(sqlstate);
    e.bare_ = true;
    return e;
  }
  // A SQLite error with its extended result code.
  static Error sqlite(const std::string& message, int code) {
    Error e(message);
    e.sqliteCode_ = code;
    e.bare_ = true;
    return e;
  }
  // A driver's own failure without a code (libpq's lost connection, say).
  static Error driver(const std::string& message) {
    Error e(message);
    e.bare_ = true;
    return e;
  }
  // A finding rather than a failure: the command looked and its answer is
  // "differs" or "would be refused". verify and plan exit 1 for a finding
  // and 2 for any other error (they could not decide); the other commands
  // exit 1 for both.
  static Error finding(const std::string& message) {
    Error e(message);
    e.finding_ = true;
    return e;
  }
  // This error as a finding: a check that ran and said "would be refused".
  Error asFinding() const {
    Error e(*this);
    e.finding_ = true;
    return e;
  }
  // The same cause behind another message (a prefix added).
  Error withMessage(const std::string& message) const {
    Error e(*this);
    static_cast<std::runtime_error&>(e) = std::runtime_error(message);
    e.bare_ = false;
    return e;
  }
  // A database's or driver's message that no layer has put in context yet:
  // it would say nothing of where the run was (see withPhase).
  bool bare() const { return bare_; }

  // The five-character SQLSTATE, "" for an error that is not the server's.
  const std::string& sqlstate() const { return sqlstate_; }
  // SQLite's extended result code, 0 for an error that is not SQLite's.
  int sqliteCode() const { return sqliteCode_; }
  // The primary result code (the low byte of the extended one).
  int sqlitePrimaryCode() const { return sqliteCode_ & 0xff; }
  bool isFinding() const { return finding_; }

  // What a server's error says beyond its message, for naming the row it
  // refused: the constraint (or index), the DETAIL and the CONTEXT lines.
  struct ServerFields {
    std::string constraint, detail, context;
  };
  const ServerFields& serverFields() const { return server_; }
  Error& withServerFields(ServerFields f) {
    server_ = std::move(f);
    return *this;
  }

 private:
  std::string sqlstate_;
  int sqliteCode_ = 0;
  bool bare_ = false;
  ServerFields server_;
  bool finding_ = false;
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

// The cause behind another message: an Error keeps its code (and whatever
// else it carries); any other exception becomes an Error without one. Every
// rewrap goes through here, so no layer's context can drop a cause's code.
inline Error rewrapped(const std::exception& cause, const std::string& message) {
  if (const auto* e = dynamic_cast<const Error*>(&cause)) return e->withMessage(message);
  return Error(message);
}

// Runs f; an Error (or any std::exception) escaping it is rethrown as an
// Error whose message is prefix + the cause's message, with the cause's code.
template <class F>
auto withPrefix(std::string_view prefix, F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (const std::exception& e) {
    throw rewrapped(e, cat(prefix, e.what()));
  }
}

// Runs f; a database's or driver's error escaping it with no context yet is
// rethrown with prefix (the phase of the run it happened in), its code kept.
// Every other error passes unchanged: a refusal's line, and an error that
// already says where it happened ("table %s: …").
template <class F>
auto withPhase(std::string_view prefix, F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (const Error& e) {
    if (!e.bare()) throw;
    throw e.withMessage(cat(prefix, e.what()));
  }
}

// A text as a quoted literal: double-quoted, with escapes for quotes, backslashes,
// control characters and invalid UTF-8; printable characters as they are.
std::string quoteText(std::string_view s);

// Removes trailing newlines and turns inner line breaks into spaces, so a
// driver message fits on one line.
std::string oneLine(std::string_view s);

}  // namespace ferrowain
