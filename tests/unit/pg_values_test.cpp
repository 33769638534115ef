/*
 * Checks both directions between PostgreSQL field data and Value: decodePgField turns a column's
 * bytes into a Value, and PgParams::encode turns a list of values into the parallel arrays of
 * pointers, lengths and formats that libpq takes. The decoding tests run tables of cases by type
 * OID, first as text, which is what a call without a PgFormat argument reads, then as binary. The
 * encoding tests look at the arrays entry by entry, because the format depends on the value and on
 * the type it is sent as.
 */
#include "sql/pg_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/error.h"

namespace ferrowain::sql {
namespace {

TEST(PgValues, DecodesByColumnType) {
  struct Case {
    Oid type;
    std::string text;
    Value want;
  } cases[] = {
      {16, "t", Value::boolean(true)},
      {16, "f", Value::boolean(false)},
      {21, "-32768", Value::integer(-32768)},
      {23, "42", Value::integer(42)},
      {20, "-9223372036854775808", Value::integer(std::numeric_limits<int64_t>::min())},
      {701, "0.1", Value::real(0.1)},
      {701, "Infinity", Value::real(std::numeric_limits<double>::infinity())},
      {701, "-Infinity", Value::real(-std::numeric_limits<double>::infinity())},
      {700, "1.5", Value::real(1.5)},
      {17, "\\x00ff41", Value::bytes(std::string("\0\xff" "A", 3))},
      {17, "\\x", Value::bytes("")},
      {17, "a\\\\b\\000", Value::bytes(std::string("a\\b\0", 4))},  // escape form
      {25, std::string("a\0b", 3), Value::text(std::string("a\0b", 3))},
      {1700, "12.50", Value::text("12.50")},
      {1082, "2024-01-02", Value::text("2024-01-02")},
  };
  for (const auto& c : cases) {
    Value v;
    // The length travels beside the pointer, so the text case with a NUL inside comes back with
    // all three bytes.
    decodePgField(c.type, c.text.data(), static_cast<int>(c.text.size()), false, v);
    EXPECT_TRUE(v == c.want) << c.type << " " << c.text;
  }
  // NaN is unequal to itself, so it cannot sit in the table above; the kind and the number are
  // checked apart.
  Value nan;
  decodePgField(701, "NaN", 3, false, nan);
  EXPECT_EQ(nan.kind, Value::Kind::Float);
  EXPECT_TRUE(std::isnan(nan.f));
  // Starts from a value that already holds text, to show that the null flag replaces what an
  // earlier use left behind.
  Value null = Value::text("old");
  decodePgField(25, "", 0, true, null);
  EXPECT_EQ(null.kind, Value::Kind::Null);
  // Digits followed by a stray letter are refused as a whole, not read as 12.
  Value bad;
  EXPECT_THROW(decodePgField(20, "12x", 3, false, bad), Error);
}

TEST(PgValues, EncodesParameters) {
  std::vector<Value> params = {Value::null(),
                               Value::integer(-7),
                               Value::real(0.1),
                               Value::real(-std::numeric_limits<double>::infinity()),
                               Value::boolean(true),
                               Value::bytes(std::string("\0\x01", 2)),
                               Value::text(std::string("a\0b", 3)),
                               Value::text("12")};
  // Runs parallel to params: entry k is the type that params[k] goes out as.
  std::vector<Oid> types = {25, 20, 701, 701, 16, 17, 25, 23};
  PgParams p;
  p.encode(params, types);
  ASSERT_EQ(p.count(), 8);
  EXPECT_EQ(p.values()[0], nullptr);
  EXPECT_EQ(std::string(p.values()[1], p.lengths()[1]), "-7");
  EXPECT_EQ(std::string(p.values()[2], p.lengths()[2]), "0.1");
  EXPECT_EQ(std::string(p.values()[3], p.lengths()[3]), "-Infinity");
  EXPECT_EQ(std::string(p.values()[4], p.lengths()[4]), "t");
  // Format 1 is binary: the two bytes go as they are, with no hex or escape form around them.
  EXPECT_EQ(p.formats()[5], 1);
  EXPECT_EQ(p.lengths()[5], 2);
  EXPECT_EQ(p.formats()[6], 1);  // text-typed: exact bytes in binary format
  EXPECT_EQ(p.lengths()[6], 3);
  EXPECT_EQ(p.formats()[7], 0);  // an integer parameter given as text
  // Read without a length on purpose: libpq ignores the length of a text-format parameter, so the
  // value must end in a NUL.
  EXPECT_EQ(std::string(p.values()[7]), "12");
}

TEST(PgValues, RefusesNulTextInTextFormat) {
  PgParams p;
  // As type 23 this goes in text format, where libpq would stop at the NUL and send just "1". With
  // no type given it is refused too, while 1043, a character type, takes the bytes.
  std::vector<Value> params = {Value::text(std::string("1\0", 2))};
  EXPECT_THROW(p.encode(params, {23}), Error);
  EXPECT_THROW(p.encode(params, {}), Error);
  EXPECT_NO_THROW(p.encode(params, {1043}));
}

// The binary forms as the server sends them (big-endian); a field of the
// wrong width is refused, never read past.
TEST(PgValues, DecodesBinaryFields) {
  struct Case {
    Oid type;
    std::string bytes;
    Value want;
  } cases[] = {
      {16, std::string("\x01", 1), Value::boolean(true)},
      {16, std::string("\x00", 1), Value::boolean(false)},
      {21, "\xff\xfe", Value::integer(-2)},
      {23, std::string("\x80\x00\x00\x00", 4), Value::integer(std::numeric_limits<int32_t>::min())},
      {20, std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8), Value::integer(std::numeric_limits<int64_t>::max())},
      {701, std::string("\x3f\xb9\x99\x99\x99\x99\x99\x9a", 8), Value::real(0.1)},
      {701, std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8), Value::real(-0.0)},
      // A real is read as its shortest digits, as the text format gives it.
      {700, "\x3d\xcc\xcc\xcd", Value::real(0.1)},
      {17, std::string("\x00\xff", 2), Value::bytes(std::string("\x00\xff", 2))},
      {25, std::string("a\0b", 3), Value::text(std::string("a\0b", 3))},
  };
  for (const auto& c : cases) {
    Value v;
    decodePgField(c.type, c.bytes.data(), static_cast<int>(c.bytes.size()), false, v, PgFormat::Binary);
    EXPECT_TRUE(v == c.want) << c.type;
  }
  // -0.0 == 0.0 holds, so the table cannot tell the sign was kept. Index 6 is the negative zero
  // row; a row inserted above it must move this index.
  Value negativeZero;
  decodePgField(701, cases[6].bytes.data(), 8, false, negativeZero, PgFormat::Binary);
  EXPECT_TRUE(std::signbit(negativeZero.f));
  Value bad;
  // Two bytes where an eight-byte integer is due.
  EXPECT_THROW(decodePgField(20, "\x01\x02", 2, false, bad, PgFormat::Binary), Error);
  EXPECT_THROW(decodePgField(1700, "\x00", 1, false, bad, PgFormat::Binary), Error);
}

// An empty text or blob read as a view may have no data pointer; it still
// goes as an empty value, never as NULL (which libpq's null pointer means).
TEST(PgValues, EmptyViewIsAnEmptyValue) {
  std::vector<ValueView> params(2);
  params[0].kind = Value::Kind::Bytes;
  params[1].kind = Value::Kind::Text;
  PgParams p;
  p.encode(params, {17, 25});
  for (int k = 0; k < 2; ++k) {
    EXPECT_NE(p.values()[k], nullptr) << k;
    EXPECT_EQ(p.lengths()[k], 0) << k;
  }
}

// The text must read back as the same double: 0.30000000000000004 needs all its digits to stay
// apart from 0.3, and negative zero keeps its sign.
TEST(PgValues, FloatTextRoundTrips) {
  EXPECT_EQ(pgFloatText(std::nan("")), "NaN");
  EXPECT_EQ(pgFloatText(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(pgFloatText(-0.0), "-0");
  EXPECT_EQ(pgFloatText(1e300), "1e+300");
  EXPECT_EQ(pgFloatText(0.30000000000000004), "0.30000000000000004");
}

}  // namespace
}  // namespace ferrowain::sql
