/*
 * Quotes names by copying the runs between quote characters and doubling each quote met; quoteJoin
 * builds lists from the same routine.
 */
#include "sql/quote.h"

namespace ferrowain::sql {

std::string quoteName(std::string_view name, std::string_view quote) {
  std::string out(quote);
  for (std::size_t at = 0;;) {
    // An empty quote would match at every position without moving at forward, so the search is
    // skipped.
    std::size_t q = quote.empty() ? std::string_view::npos : name.find(quote, at);
    out.append(name.substr(at, q == std::string_view::npos ? q : q - at));
    if (q == std::string_view::npos) break;
    out.append(quote).append(quote);
    // Resumes after the original quote: a"b becomes "a""b".
    at = q + quote.size();
  }
  out.append(quote);
  return out;
}

std::string quoteJoin(const std::vector<std::string>& names, std::string_view quote) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.push_back(',');
    out += quoteName(names[i], quote);
  }
  return out;
}

}  // namespace ferrowain::sql
