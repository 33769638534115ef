#include "sql/pg_copy.h"

#include <optional>

#include <cstring>
#include <memory>

#include "common/error.h"
#include "common/hex.h"
#include "common/messages.h"
#include "sql/pg_result.h"
#include "sql/pg_values.h"

namespace ferrowain::sql {

namespace {

// Bytes with a meaning in the text format: the escape, the delimiter and
// the row ends. Everything else travels as it is.
bool special(unsigned char c) { return c == '\\' || c == '\t' || c == '\n' || c == '\r'; }

void appendEscaped(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!special(c)) continue;
    out.append(s.data() + run, i - run);
    out.push_back('\\');
    out.push_back(c == '\\' ? '\\' : c == '\t' ? 't' : c == '\n' ? 'n' : 'r');
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

void appendHex(std::string& out, std::string_view bytes) {
  const char* digits = kHexDigits;
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
}

// Whether the text format can carry v into such a column: PostgreSQL text
// never holds a NUL byte. A parameter of type bytea takes any value's bytes
// as they are, and so does the hex form.
bool carried(const ValueView& v, CopyColumn column) {
  bool bytes = v.kind == Value::Kind::Text || v.kind == Value::Kind::Bytes;
  return !bytes || column == CopyColumn::Bytea || v.s.find('\0') == std::string_view::npos;
}

// Appends a carried value, a text or bytea pieceBytes of it at a time, with
// afterPiece() called after each piece (to send what was written).
template <class AfterPiece>
void writeField(std::string& out, const ValueView& v, CopyColumn column, std::size_t pieceBytes,
                AfterPiece&& afterPiece) {
  switch (v.kind) {
    case Value::Kind::Null: out += "\\N"; return;
    case Value::Kind::Int: out += std::to_string(v.i); return;
    case Value::Kind::Float: out += pgFloatText(v.f); return;
    case Value::Kind::Bool: out.push_back(v.b ? 't' : 'f'); return;
    case Value::Kind::Text:
    case Value::Kind::Bytes: break;
  }
  // bytea's hex input form, its leading backslash escaped for COPY.
  bool hex = column == CopyColumn::Bytea;
  if (hex) out += "\\\\x";
  for (std::size_t at = 0; at < v.s.size(); at += pieceBytes) {
    std::string_view part = v.s.substr(at, pieceBytes);
    if (hex)
      appendHex(out, part);
    else
      appendEscaped(out, part);
    afterPiece();
  }
}

}  // namespace

bool appendCopyField(std::string& out, const ValueView& v, CopyColumn column) {
  if (!carried(v, column)) return false;
  writeField(out, v, column, std::string_view::npos, [] {});
  return true;
}

CopyIn::CopyIn(PgConnection& conn, const std::string& copySql, std::vector<CopyColumn> columns)
    : conn_(conn), columns_(std::move(columns)) {
  Result r{PQexec(conn_.raw(), copySql.c_str())};
  if (!r || PQresultStatus(r.get()) != PGRES_COPY_IN) {
    Error err = conn_.errorOf(r.get());
    while (Result rest{PQgetResult(conn_.raw())}) {
    }
    throw err;
  }
  open_ = true;
  buffer_.reserve(kChunkBytes + 2 * kPieceBytes + 1024);
}

CopyIn::~CopyIn() { abort(); }

int CopyIn::put(const std::vector<ValueView>& row) {
  if (!open_) throw Error(msg::fill(msg::kCopyFinished));
  // Every field is checked before any is written: a long one is sent while
  // it is written, which cannot be taken back.
  for (std::size_t k = 0; k < row.size(); ++k)
    if (!carried(row[k], k < columns_.size() ? columns_[k] : CopyColumn::Text)) return static_cast<int>(k);
  for (std::size_t k = 0; k < row.size(); ++k) {
    if (k > 0) buffer_.push_back('\t');
    writeField(buffer_, row[k], k < columns_.size() ? columns_[k] : CopyColumn::Text, kPieceBytes,
               [this] { flushFull(); });
    flushFull();
  }
  buffer_.push_back('\n');
  flushFull();
  return -1;
}

void CopyIn::flush() {
  if (buffer_.empty()) return;
  if (PQputCopyData(conn_.raw(), buffer_.data(), static_cast<int>(buffer_.size())) != 1) fail();
  buffer_.clear();
}

void CopyIn::finish() {
  if (!open_) throw Error(msg::fill(msg::kCopyFinished));
  flush();
  open_ = false;
  if (PQputCopyEnd(conn_.raw(), nullptr) != 1) {
    conn_.readFarewell();
    throw conn_.errorOf(nullptr);
  }
  std::optional<Error> err;
  while (Result r{PQgetResult(conn_.raw())}) {
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) continue;
    // The server's refusal rather than libpq's lost connection after it.
    Error e = conn_.errorOf(r.get());
    if (!err || (err->sqlstate().empty() && !e.sqlstate().empty())) err = e;
  }
  if (err && err->sqlstate().empty() && conn_.broken()) {
    conn_.readFarewell();
    err = conn_.errorOf(nullptr);
  }
  if (err) throw *err;
}

void CopyIn::abort() noexcept {
  if (!open_) return;
  open_ = false;
  buffer_.clear();
  if (PQputCopyEnd(conn_.raw(), "copy stopped by the client") == 1)
    while (Result r{PQgetResult(conn_.raw())}) {
    }
}

void CopyIn::fail() {
  Error err = conn_.errorOf(nullptr);
  open_ = false;
  // The server's own refusal, when it has already sent one, says more than
  // libpq's failed write.
  while (Result r{PQgetResult(conn_.raw())}) {
    if (PQresultStatus(r.get()) == PGRES_FATAL_ERROR) err = conn_.errorOf(r.get());
    if (conn_.broken()) break;
  }
  if (conn_.broken()) {
    conn_.readFarewell();
    err = conn_.errorOf(nullptr);
  }
  throw err;
}

}  // namespace ferrowain::sql
