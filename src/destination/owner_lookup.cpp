/*
 * Packs the owners into one array parameter and lets the server return those without a match in
 * users, numbered so that input order and repeats survive.
 */
#include "destination/owner_lookup.h"

namespace ferrowain::target {

using sql::Value;

void collectUnknownOwners(sql::PgPool& db, const std::vector<std::string>& owners, std::vector<std::string>& unknown) {
  if (owners.empty()) return;
  // One array literal: each owner double-quoted with quotes and backslashes escaped.
  std::string array = "{";
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (i) array += ',';
    array += '"';
    for (char c : owners[i]) {
      // An owner a"b goes in as "a\"b"; the quotes around it also keep a comma or the word NULL
      // plain text.
      if (c == '"' || c == '\\') array += '\\';
      array += c;
    }
    array += '"';
  }
  array += '}';
  auto rows = db.query(
      "SELECT u.o FROM unnest($1::text[]) WITH ORDINALITY AS u(o, n) "
      "WHERE NOT EXISTS (SELECT 1 FROM users WHERE owner=u.o) ORDER BY u.n",
      {Value::text(array)});
  std::vector<Value> row;
  while (rows->next(row)) unknown.push_back(row.at(0).s);
}

}  // namespace ferrowain::target
