// COPY … FROM STDIN in text format on one connection, inside a transaction
// the caller has opened. Rows are escaped by the client and sent in large
// chunks; the server parses, checks and inserts them in one statement, which
// is far cheaper per row than an execution per row. A long value is escaped
// and sent piece by piece, so neither the chunk nor libpq's output buffer
// ever holds it whole. The server's verdict
// (its first refused row) arrives only at finish(): any failure leaves the
// transaction aborted, so the caller rolls back and nothing stays.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sql/pg_connection.h"

namespace ferrowain::sql {

// How a column takes its values: bytea wants the hex form of a value's
// bytes, every other type the value's own text.
enum class CopyColumn { Text, Bytea };

// Appends v as one field of a text-format COPY row (no delimiter). Returns
// false, appending nothing, for a value the format cannot carry into such a
// column: a NUL byte in a non-bytea column (PostgreSQL text never holds one).
bool appendCopyField(std::string& out, const ValueView& v, CopyColumn column);

class CopyIn {
 public:
  // Starts the COPY statement (which must read FROM STDIN in text format).
  CopyIn(PgConnection& conn, const std::string& copySql, std::vector<CopyColumn> columns);
  // Ends an unfinished COPY with a client failure, so the server refuses it.
  ~CopyIn();
  CopyIn(const CopyIn&) = delete;
  CopyIn& operator=(const CopyIn&) = delete;

  // Queues one row; returns the index of a field appendCopyField refused, or
  // -1 when the row was queued. A refused row queues nothing. The views need
  // to stay valid only during the call.
  int put(const std::vector<ValueView>& row);
  // Sends what is left and waits for the server; throws its message.
  void finish();
  // Ends the COPY with a failure of the client's (for a run that stops).
  void abort() noexcept;

  // Bytes collected before they are handed to libpq.
  static constexpr std::size_t kChunkBytes = 256 * 1024;
  // Bytes of a value escaped at a time (up to twice as many escaped).
  static constexpr std::size_t kPieceBytes = 64 * 1024;

 private:
  void flush();
  void flushFull() {
    if (buffer_.size() >= kChunkBytes) flush();
  }
  [[noreturn]] void fail();

  PgConnection& conn_;
  std::vector<CopyColumn> columns_;
  std::string buffer_;
  bool open_ = false;
};

}  // namespace ferrowain::sql
