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

bool appendEscaped(std::string& out, std::string_view s) {
  if (std::memchr(s.data(), '\0', s.size()) != nullptr) return false;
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
  return true;
}

// bytea's hex input form, its leading backslash escaped for COPY.
void appendByteaHex(std::string& out, std::string_view bytes) {
  const char* digits = kHexDigits;
  out += "\\\\x";
  for (char ch : bytes) {
    unsigned char c = static_cast<unsigned char>(ch);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
}

}  // namespace

bool appendCopyField(std::string& out, const Value& v, CopyColumn column) {
  switch (v.kind) {
    case Value::Kind::Null: out += "\\N"; return true;
    case Value::Kind::Int: out += std::to_string(v.i); return true;
    case Value::Kind::Float: out += pgFloatText(v.f); return true;
    case Value::Kind::Bool: out.push_back(v.b ? 't' : 'f'); return true;
    case Value::Kind::Text:
    case Value::Kind::Bytes:
      // A parameter of type bytea takes any value's bytes as they are; the
      // hex form does the same here.
      if (column == CopyColumn::Bytea) {
        appendByteaHex(out, v.s);
        return true;
      }
      return appendEscaped(out, v.s);
  }
  return false;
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
  buffer_.reserve(kChunkBytes + 64 * 1024);
}

CopyIn::~CopyIn() { abort(); }

int CopyIn::put(const std::vector<Value>& row) {
  if (!open_) throw Error(msg::fill(msg::kCopyFinished));
  std::size_t start = buffer_.size();
  for (std::size_t k = 0; k < row.size(); ++k) {
    if (k > 0) buffer_.push_back('\t');
    CopyColumn column = k < columns_.size() ? columns_[k] : CopyColumn::Text;
    if (!appendCopyField(buffer_, row[k], column)) {
      buffer_.resize(start);
      return static_cast<int>(k);
    }
  }
  buffer_.push_back('\n');
  if (buffer_.size() >= kChunkBytes) flush();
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
  if (PQputCopyEnd(conn_.raw(), nullptr) != 1) throw conn_.errorOf(nullptr);
  std::optional<Error> err;
  while (Result r{PQgetResult(conn_.raw())}) {
    ExecStatusType st = PQresultStatus(r.get());
    if (!err && st != PGRES_COMMAND_OK) err = conn_.errorOf(r.get());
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
  throw err;
}

}  // namespace ferrowain::sql
