// A libpq result owned: cleared when the holder goes.
#pragma once

#include <libpq-fe.h>

#include <memory>

namespace ferrowain::sql {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

}  // namespace ferrowain::sql
