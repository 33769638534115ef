/*
 * Translates between PostgreSQL's field formats and the program's values. Coming in,
 * decodePgFieldView() picks the text or binary decoder and yields a view into the field's bytes or
 * the scratch buffer; decodePgField() builds on it and copies what must outlive the row. Going
 * out, PgParams::encode() fills parallel arrays of pointers, lengths and formats for libpq. The
 * pointers lead into text_ or the caller's values, so both must stay unchanged until the query has
 * been sent.
 */
#include "sql/pg_values.h"

#include <bit>
#include <charconv>
#include <cmath>

#include "common/error.h"
#include "common/messages.h"

namespace ferrowain::sql {

namespace {

// Type OIDs from the server's catalogue (stable since forever).
constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25,
              kJson = 114, kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea in hex form ("\x0a1b") or, where the server is set to it, escape
// form, decoded into out.
void decodeBytea(std::string_view t, std::string& out) {
  out.clear();
  // The digit pairs start after the two-character prefix: \x0a1b gives 0*16 + 10 = 10 and 1*16 +
  // 11 = 27.
  if (t.size() >= 2 && t[0] == '\\' && t[1] == 'x') {
    out.reserve((t.size() - 2) / 2);
    for (std::size_t i = 2; i + 1 < t.size(); i += 2) {
      int hi = hexValue(t[i]), lo = hexValue(t[i + 1]);
      if (hi < 0 || lo < 0) throw Error(msg::fill(msg::kBadByteaFromServer));
      out += static_cast<char>(hi * 16 + lo);
    }
    return;
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\\') {
      out += t[i];
    } else if (i + 1 < t.size() && t[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (i + 3 < t.size()) {
      // A backslash and three octal digits make one byte: \101 gives 1*64 + 0*8 + 1 = 65, the
      // letter A.
      out += static_cast<char>((t[i + 1] - '0') * 64 + (t[i + 2] - '0') * 8 + (t[i + 3] - '0'));
      i += 3;
    } else {
      throw Error(msg::fill(msg::kBadByteaFromServer));
    }
  }
}

void decodeText(Oid type, std::string_view t, std::string& scratch, ValueView& v) {
  switch (type) {
    case kBool:
      v.kind = Value::Kind::Bool;
      v.b = t == "t";
      return;
    case kInt2:
    case kInt4:
    case kInt8: {
      int64_t x = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), x);
      // Stopping short of the end is an error too, so 12x is refused rather than read as 12.
      if (r.ec != std::errc() || r.ptr != t.data() + t.size()) throw Error(msg::fill(msg::kBadIntegerFromServer, t));
      v.kind = Value::Kind::Int;
      v.i = x;
      return;
    }
    case kFloat4:
    case kFloat8: {
      double x = 0;
      auto r = std::from_chars(t.data(), t.data() + t.size(), x);
      if (r.ec != std::errc() || r.ptr != t.data() + t.size()) throw Error(msg::fill(msg::kBadFloatFromServer, t));
      v.kind = Value::Kind::Float;
      v.f = x;
      return;
    }
    case kBytea:
      decodeBytea(t, scratch);
      v.kind = Value::Kind::Bytes;
      // The view points into scratch, so the next bytea decoded with the same scratch overwrites
      // it.
      v.s = scratch;
      return;
    default:
      v.kind = Value::Kind::Text;
      // No copy is made: the view lasts as long as the bytes passed in. Types without a case
      // above, such as numeric, come out as their text.
      v.s = t;
  }
}

// A big-endian number of the type's width; any other width is refused.
uint64_t bigEndian(std::string_view t, std::size_t width, Oid type) {
  if (t.size() != width)
    throw Error(msg::fill(msg::kBadBinaryFromServer, static_cast<int64_t>(type)));
  uint64_t x = 0;
  // The cast stops a byte of 0x80 or more from sign-extending over the earlier ones. Bytes 01 02
  // give 1*256 + 2 = 258.
  for (char c : t) x = x << 8 | static_cast<unsigned char>(c);
  return x;
}

void decodeBinary(Oid type, std::string_view t, ValueView& v) {
  switch (type) {
    case kBool:
      v.kind = Value::Kind::Bool;
      v.b = bigEndian(t, 1, type) != 0;
      return;
    case kInt2:
      v.kind = Value::Kind::Int;
      // Narrowing to the column's width first restores the sign: FF FE is 65534, which becomes -2
      // as an int16_t.
      v.i = static_cast<int16_t>(bigEndian(t, 2, type));
      return;
    case kInt4:
      v.kind = Value::Kind::Int;
      v.i = static_cast<int32_t>(bigEndian(t, 4, type));
      return;
    case kInt8:
      v.kind = Value::Kind::Int;
      v.i = static_cast<int64_t>(bigEndian(t, 8, type));
      return;
    case kFloat4: {
      // The text format gives a real's shortest digits, read as a double:
      // that double, not the real widened (0.1 is not 0.1f).
      float x = std::bit_cast<float>(static_cast<uint32_t>(bigEndian(t, 4, type)));
      double d = static_cast<double>(x);
      if (std::isfinite(x)) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, x);
        std::from_chars(buf, r.ptr, d);
      }
      v.kind = Value::Kind::Float;
      v.f = d;
      return;
    }
    case kFloat8:
      v.kind = Value::Kind::Float;
      v.f = std::bit_cast<double>(bigEndian(t, 8, type));
      return;
    case kBytea:
      v.kind = Value::Kind::Bytes;
      v.s = t;
      return;
    default:
      // The text types, whose binary form is their text.
      v.kind = Value::Kind::Text;
      v.s = t;
  }
}

}  // namespace

// decodeBinary() treats a type it has no case for as text, so a type belongs here only if it has a
// case there or its binary form is plain text. decodePgFieldView() refuses the others in binary
// format.
bool pgBinaryReadable(Oid type) {
  switch (type) {
    case kBool:
    case kInt2:
    case kInt4:
    case kInt8:
    case kFloat4:
    case kFloat8:
    case kBytea:
    case kText:
    case kVarchar:
    case kBpchar:
    case kName: return true;
    default: return false;
  }
}

void decodePgFieldView(Oid type, const char* data, int len, bool isNull, PgFormat format, std::string& scratch,
                       ValueView& v) {
  if (isNull) {
    // The other fields of v keep what they held, so callers must look at kind first.
    v.kind = Value::Kind::Null;
    return;
  }
  std::string_view t(data, static_cast<std::size_t>(len));
  if (format == PgFormat::Text) {
    decodeText(type, t, scratch, v);
  } else if (pgBinaryReadable(type)) {
    decodeBinary(type, t, v);
  } else {
    throw Error(msg::fill(msg::kNoBinaryForm, static_cast<int64_t>(type)));
  }
}

void decodePgField(Oid type, const char* data, int len, bool isNull, Value& v, PgFormat format) {
  // A decoded bytea is written straight into v's own buffer.
  ValueView view;
  decodePgFieldView(type, data, len, isNull, format, v.s, view);
  switch (view.kind) {
    case Value::Kind::Null: v.setNull(); return;
    case Value::Kind::Bool: v.setBool(view.b); return;
    case Value::Kind::Int: v.setInt(view.i); return;
    case Value::Kind::Float: v.setFloat(view.f); return;
    case Value::Kind::Text:
    case Value::Kind::Bytes:
      v.kind = view.kind;
      // Equal pointers mean the bytea was decoded into v.s already. Text, and bytea in binary
      // format, still point into the caller's data and are copied.
      if (view.s.data() != v.s.data()) v.s.assign(view.s.data(), view.s.size());
      return;
  }
}

// Types for which encode() sends a Text value as raw bytes in binary format. For bytea, the text
// \x41 is therefore stored as its four characters and not as the single byte A.
bool pgTakesRawText(Oid type) {
  switch (type) {
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kJson:
    case kUnknown:
    case kBytea: return true;
    default: return false;
  }
}

bool pgNeedsParamTypes(const std::vector<Value>& params) {
  // Numbers, booleans and nulls encode the same way whatever the parameter's type, so a list of
  // nothing else returns false.
  for (const Value& v : params)
    if (v.kind == Value::Kind::Text || v.kind == Value::Kind::Bytes) return true;
  return false;
}

std::string pgFloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double, so
  // 0.1 goes out as 0.1.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void PgParams::encode(const std::vector<Value>& params, const std::vector<Oid>& types) {
  views_.assign(params.begin(), params.end());
  encode(views_, types);
}

namespace {
// libpq takes a null pointer for SQL NULL; an empty view may have one.
const char* bytesOf(std::string_view s) { return s.data() != nullptr ? s.data() : ""; }
}  // namespace

void PgParams::encode(std::span<const ValueView> params, const std::vector<Oid>& types) {
  std::size_t n = params.size();
  // Sized before the loop because values_ takes pointers into these strings; growing text_ later
  // could move them.
  text_.resize(n);
  values_.assign(n, nullptr);
  lengths_.assign(n, 0);
  formats_.assign(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const ValueView& v = params[k];
    std::string& t = text_[k];
    switch (v.kind) {
      case Value::Kind::Null: continue;
      case Value::Kind::Int: t = std::to_string(v.i); break;
      case Value::Kind::Float: t = pgFloatText(v.f); break;
      case Value::Kind::Bool: t = v.b ? "t" : "f"; break;
      case Value::Kind::Bytes:
        values_[k] = bytesOf(v.s);
        lengths_[k] = static_cast<int>(v.s.size());
        formats_[k] = 1;
        continue;
      case Value::Kind::Text: {
        // A parameter beyond the end of types counts as type 0 and goes in text format.
        Oid type = k < types.size() ? types[k] : 0;
        if (k < types.size() && pgTakesRawText(type)) {
          values_[k] = bytesOf(v.s);
          lengths_[k] = static_cast<int>(v.s.size());
          formats_[k] = 1;
          continue;
        }
        if (v.s.find('\0') != std::string_view::npos)
          throw Error(msg::fill(msg::kParameterHasNul, k + 1, static_cast<int64_t>(type)));
        // libpq reads a text-format parameter up to its NUL terminator.
        t.assign(v.s.data(), v.s.size());
        break;
      }
    }
    values_[k] = t.c_str();
    lengths_[k] = static_cast<int>(t.size());
  }
}

std::size_t PgParams::bytes() const {
  // Adds up the value lengths of the last encode(); a null adds 0.
  std::size_t n = 0;
  for (int len : lengths_) n += static_cast<std::size_t>(len);
  return n;
}

}  // namespace ferrowain::sql
