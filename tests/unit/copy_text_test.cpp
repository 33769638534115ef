// The text form of a COPY row field: what the server's COPY parser reads back
// as the value itself, for every kind of value and the bytes that mean
// something in the format.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/pg_copy.h"

namespace ferrowain::sql {
namespace {

TEST(CopyField, EveryKindAndTheEscapedBytes) {
  struct Case {
    Value v;
    CopyColumn column;
    std::string want;
  } cases[] = {
      {Value::null(), CopyColumn::Text, "\\N"},
      {Value::null(), CopyColumn::Bytea, "\\N"},
      {Value::integer(std::numeric_limits<int64_t>::min()), CopyColumn::Text, "-9223372036854775808"},
      {Value::real(0.1), CopyColumn::Text, "0.1"},
      {Value::real(-0.0), CopyColumn::Text, "-0"},
      {Value::real(1e-300), CopyColumn::Text, "1e-300"},
      {Value::real(std::numeric_limits<double>::infinity()), CopyColumn::Text, "Infinity"},
      {Value::real(std::nan("")), CopyColumn::Text, "NaN"},
      {Value::boolean(true), CopyColumn::Text, "t"},
      {Value::boolean(false), CopyColumn::Text, "f"},
      {Value::text(""), CopyColumn::Text, ""},
      // A text that reads like the NULL marker or the end marker stays a text.
      {Value::text("\\N"), CopyColumn::Text, "\\\\N"},
      {Value::text("\\."), CopyColumn::Text, "\\\\."},
      {Value::text("a\tb\nc\rd\\e"), CopyColumn::Text, "a\\tb\\nc\\rd\\\\e"},
      {Value::text("中文 \x01\x7f"), CopyColumn::Text, "中文 \x01\x7f"},
      // Invalid UTF-8 goes as it is: the server refuses it with its own message.
      {Value::text("\xff"), CopyColumn::Text, "\xff"},
      {Value::bytes("x\ty"), CopyColumn::Text, "x\\ty"},
      {Value::bytes(std::string("\0\xff\\", 3)), CopyColumn::Bytea, "\\\\x00ff5c"},
      {Value::bytes(""), CopyColumn::Bytea, "\\\\x"},
      {Value::text("ab"), CopyColumn::Bytea, "\\\\x6162"},
      {Value::text(std::string("a\0b", 3)), CopyColumn::Bytea, "\\\\x610062"},
  };
  for (const auto& c : cases) {
    std::string out = "pre|";
    EXPECT_TRUE(appendCopyField(out, c.v, c.column)) << c.want;
    EXPECT_EQ(out, "pre|" + c.want);
  }
}

TEST(CopyField, NulOutsideByteaIsRefusedAndAppendsNothing) {
  for (const Value& v : {Value::text(std::string("a\0b", 3)), Value::bytes(std::string("\0", 1))}) {
    std::string out = "pre|";
    EXPECT_FALSE(appendCopyField(out, v, CopyColumn::Text));
    EXPECT_EQ(out, "pre|");
  }
}

}  // namespace
}  // namespace ferrowain::sql
