// The one interface through which a scan reads rows, whichever database they
// come from. Streams hold one open result and release it on destruction.
#pragma once

#include <vector>

#include "sql/value.h"

namespace ferrowain::sql {

class RowStream {
 public:
  virtual ~RowStream() = default;
  // Reads the next row into row (resized to the column count, buffers
  // reused). False at the clean end; a read error throws.
  virtual bool next(std::vector<Value>& row) = 0;
};

}  // namespace ferrowain::sql
