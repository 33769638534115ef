// The one interface through which a scan reads rows, whichever database they
// come from. Streams hold one open result and release it on destruction.
#pragma once

#include <vector>

#include "values/value.h"

namespace ferrowain::sql {

class RowStream {
 public:
  virtual ~RowStream() = default;
  // Reads the next row into row (resized to the column count, buffers
  // reused). False at the clean end; a read error throws.
  virtual bool next(std::vector<Value>& row) = 0;
  // The same without copying the values: texts and byte strings are views
  // into the stream's current row, valid until the next call or the end of
  // the stream. A row of large values is then held once, by the driver.
  virtual bool nextView(std::vector<ValueView>& row) = 0;
};

}  // namespace ferrowain::sql
