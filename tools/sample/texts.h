// Realistic content for the sample rows: Chinese and English prose, titles,
// JSON payloads, ids, hashes and timestamps. Some texts deliberately carry
// "<", "&", quotes, backslashes, tabs, newlines and characters outside the
// Basic Multilingual Plane, since the copy must move them byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "prng.h"

namespace ferrowain::sample {

class Texts {
 public:
  explicit Texts(Prng& rng) : rng_(rng) {}

  std::string sentence();
  std::string paragraph(int minSentences, int maxSentences);
  std::string title();
  std::string word();

  // A unique id: prefix followed by 16 hex digits of a bijective mix of
  // the counter (salted per table, so tables do not share ids).
  static std::string id(std::string_view prefix, uint64_t counter, uint64_t salt);
  std::string hex(int digits);

  // Seconds since the sample's epoch (2025-01-01T00:00:00Z), spread over
  // about two years, and their timestamp text; some carry a fraction.
  int64_t moment() { return static_cast<int64_t>(rng_.below(2 * 365 * 86400)); }
  std::string iso(int64_t seconds);
  static std::string isoWhole(int64_t seconds);
  static std::string day(int64_t dayIndex);

 private:
  Prng& rng_;
};

// Appends s as a JSON string with only the escapes JSON requires (quotes,
// backslash, control characters); "<" and "&" stay as they are.
void appendJson(std::string& out, std::string_view s);
std::string json(std::string_view s);

}  // namespace ferrowain::sample
