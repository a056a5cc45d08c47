/*
 * Reads tool arguments from JSON, builds paths and vertex text, and formats, rounds and parses
 * numbers. It also lowercases and splits text with ICU, makes random UUIDs, and converts between
 * JSON, Mp values and msgpack objects. The argument readers share member and absent: a missing or
 * null key is treated as absent, and a present value of the wrong type becomes a ToolError naming
 * the key. check_micro walks key patterns before numbers are turned into micro-unit integers by
 * micro. This way, out-of-range values are reported as errors and not silently saturated by
 * truncated.
 */
#include "util.hpp"

#include "rpc/wire.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace util {

namespace {

// Returns null for a non-object too, so each reader can be given any JSON value.
const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end()) return nullptr;
  return &*it;
}

bool absent(const Json* v) { return v == nullptr || v->is_null(); }

}  // namespace

// Null counts as missing here, so {"name": null} gives the missing-argument error.
Result<std::string> req_str(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (absent(v)) return ToolError(format("Missing argument '{}'.", key));
  if (!v->is_string()) return ToolError(format("Argument '{}' must be a string.", key));
  return v->get<std::string>();
}

Result<std::optional<std::string>> opt_str(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (absent(v)) return std::optional<std::string>();
  if (!v->is_string()) return ToolError(format("Argument '{}' must be a string.", key));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<double>> opt_f64(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (absent(v)) return std::optional<double>();
  if (!v->is_number()) return ToolError(format("Argument '{}' must be a number.", key));
  return std::optional<double>(v->get<double>());
}

Result<std::optional<bool>> opt_bool(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (absent(v)) return std::optional<bool>();
  if (!v->is_boolean()) return ToolError(format("Argument '{}' must be a boolean.", key));
  return std::optional<bool>(v->get<bool>());
}

Result<std::vector<Json>> arr(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (absent(v)) return std::vector<Json>();
  if (!v->is_array()) return ToolError(format("Argument '{}' must be an array.", key));
  return v->get<std::vector<Json>>();
}

Result<std::optional<Point>> opt_point(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (absent(v)) return std::optional<Point>();
  auto p = point(*v, key);
  if (!p) return p.error();
  return std::optional<Point>(*p);
}

// Unlike the other readers, this never fails. Negative numbers, floats, null and other types all
// give nullopt, just as a missing key does.
std::optional<uint64_t> opt_count(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

// Needs exactly two numbers: [1, 2, 3] and ["1", 2] are both rejected.
Result<Point> point(const Json& value, std::string_view name) {
  if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number())
    return ToolError(format("'{}' must be a point [x, y] in mm.", name));
  return Point{value[0].get<double>(), value[1].get<double>()};
}

// A vertex without a third number gets angle 0.
Result<Vertex> vertex(const Json& value, std::string_view name) {
  if (!value.is_array() || value.size() < 2 || value.size() > 3)
    return ToolError(format("'{}' must be [x, y] or [x, y, angle].", name));
  for (const auto& e : value)
    if (!e.is_number()) return ToolError(format("'{}' must contain numbers only.", name));
  return Vertex{value[0].get<double>(), value[1].get<double>(),
                value.size() == 3 ? value[2].get<double>() : 0.0};
}

// Requires at least three vertices before closing, then repeats the first point with angle 0
// unless the path already ends on it. For example, [[0,0],[1,0],[0,1]] becomes four vertices. The
// reserve leaves room for that closing vertex.
Result<Path> closed_path(const Json& value, std::string_view name) {
  if (!value.is_array()) return ToolError(format("'{}' must be an array of vertices.", name));
  Path path;
  path.reserve(value.size() + 1);
  for (const auto& e : value) {
    auto v = vertex(e, name);
    if (!v) return v.error();
    path.push_back(*v);
  }
  if (path.size() < 3) return ToolError(format("'{}' needs at least 3 vertices.", name));
  if (path.back().x != path.front().x || path.back().y != path.front().y)
    path.push_back(Vertex{path.front().x, path.front().y, 0});
  return path;
}

// Starts at the top left corner and goes clockwise, back to the start. For example, a = (2, 5) and
// b = (0, 1) give (0,5), (2,5), (2,1), (0,1), (0,5).
Path rect_path(Point a, Point b) {
  // fmin/fmax take the other coordinate when one is not a number.
  double x0 = std::fmin(a.x, b.x), x1 = std::fmax(a.x, b.x);
  double y0 = std::fmin(a.y, b.y), y1 = std::fmax(a.y, b.y);
  return {{x0, y1, 0}, {x1, y1, 0}, {x1, y0, 0}, {x0, y0, 0}, {x0, y1, 0}};
}

// Each vertex is printed with fmt, so coordinates carry at most six decimals.
std::string vertices_sexpr(const Path& path) {
  std::string out;
  for (const auto& v : path) {
    if (!out.empty()) out += ' ';
    out += format("(vertex (position {} {}) (angle {}))", fmt(v.x), fmt(v.y), fmt(v.angle));
  }
  return out;
}

// Converts nanometres to millimetres rounded to three places, so 1270000 becomes 1.27. A missing
// or non-numeric coordinate reads as 0.
Json pt(const Json& value) {
  auto coord = [&](std::size_t i) {
    double nm = 0;
    if (value.is_array() && value.size() > i && value[i].is_number()) nm = value[i].get<double>();
    return round3(nm / 1000000.0);
  };
  return Json::array({coord(0), coord(1)});
}

// The r == 0 test also catches -0.0, so a tiny negative value never prints as "-0".
double round6(double x) {
  double r = std::round(x * 1000000.0) / 1000000.0;
  return r == 0 ? 0.0 : r;
}

double round3(double x) {
  double r = std::round(x * 1000.0) / 1000.0;
  return r == 0 ? 0.0 : r;
}

// Saturates instead of overflowing: NaN gives 0. The double literal for the maximum equals 2^63,
// so any value from 2^63 up maps to the largest int64_t.
int64_t truncated(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// Scales to micro units with rounding, so 1.5 becomes 1500000 and 0.0000004 becomes 0.
int64_t micro(double x) { return truncated(std::round(x * 1000000.0)); }

// Accepts the same range that micro converts without saturating: [-2^63, 2^63) after rounding.
bool micro_fits(double x) {
  double r = std::round(x * 1000000.0);
  return r >= -9223372036854775808.0 && r < 9223372036854775808.0;
}

namespace {

// Values that are not numbers pass, so only numbers are range-checked.
Result<void> fits(const Json& value, const std::string& name) {
  if (value.is_number() && !micro_fits(value.get<double>()))
    return ToolError(format("Invalid '{}': {} is out of range.", name, value.dump()));
  return {};
}

// Every number below `value`, objects and arrays alike.
Result<void> check_all(const Json& value, const std::string& name, int depth) {
  if (value.is_number()) return fits(value, name);
  // Arguments arrive parsed, so their depth is bounded; deeper values are no
  // length of any tool.
  if (depth > 16) return {};
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (auto r = check_all(*it, name + "." + it.key(), depth + 1); !r) return r;
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto r = check_all(value[i], format("{}[{}]", name, i), depth + 1); !r) return r;
  }
  return {};
}

// A pattern is a dot-separated path of keys. "*" checks every number below, and "key[]" visits
// each element of an array. An empty remainder checks the value itself, or each element when it is
// an array. For example, "pins[].at" checks args.pins[i].at and names a failure "pins[0].at".
// Missing keys, and non-arrays under "[]", pass without error.
Result<void> check_at(const Json& value, std::string_view pattern, const std::string& name) {
  if (pattern.empty()) {
    if (value.is_array()) {
      for (const Json& e : value)
        if (auto r = fits(e, name); !r) return r;
      return {};
    }
    return fits(value, name);
  }
  std::size_t dot = pattern.find('.');
  std::string_view step = pattern.substr(0, dot);
  std::string_view rest = dot == std::string_view::npos ? std::string_view() : pattern.substr(dot + 1);
  if (step == "*") return check_all(value, name, 0);
  bool each = step.ends_with("[]");
  if (each) step.remove_suffix(2);
  const Json* v = member(value, step);
  if (!v) return {};
  std::string at = name.empty() ? std::string(step) : name + "." + std::string(step);
  if (!each) return check_at(*v, rest, at);
  if (!v->is_array()) return {};
  for (std::size_t i = 0; i < v->size(); ++i)
    if (auto r = check_at((*v)[i], rest, format("{}[{}]", at, i)); !r) return r;
  return {};
}

}  // namespace

// Patterns are checked in order, and the first failure is returned.
Result<void> check_micro(const Json& args, std::initializer_list<std::string_view> patterns) {
  for (std::string_view pattern : patterns)
    if (auto r = check_at(args, pattern, ""); !r) return r;
  return {};
}

// Rounds to six decimals, then strips trailing zeros but keeps one decimal. So 2.5 prints "2.5"
// and 3 prints "3.0", while -0.0000001 rounds to -0 and prints "0.0". The 400-byte buffer holds
// the fixed form of even the largest doubles.
std::string fmt(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  double r = std::round(x * 1000000.0) / 1000000.0;
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed, 6);
  std::string s(buf, res.ptr);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s += '0';
  if (s == "-0.0") s = "0.0";
  return s;
}

// Escapes only backslash, quote, tab and newline; every other byte, including other control bytes,
// is copied unchanged.
std::string q(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// Snaps each coordinate to the nearest multiple of 2.54, with a 0.000001 tolerance for points
// already on the grid. For example, (1.0, 2.54) becomes (0.0, 2.54) and comes with a message
// naming the point; an on-grid point is returned unchanged with no message.
std::pair<Point, std::optional<std::string>> snap(Point p, std::string_view name) {
  double sx = std::round(p.x / 2.54) * 2.54;
  double sy = std::round(p.y / 2.54) * 2.54;
  if (std::fabs(sx - p.x) < 0.000001 && std::fabs(sy - p.y) < 0.000001) return {p, std::nullopt};
  Point s{round6(sx), round6(sy)};
  return {s, format("{}: [{}, {}] snapped to the 2.54 mm grid: [{}, {}]", name, fmt(p.x), fmt(p.y),
                    fmt(s.x), fmt(s.y))};
}

namespace {

// Each ICU call is made twice: first with no buffer to learn the length, which reports
// U_BUFFER_OVERFLOW_ERROR, then into a buffer of that size. Invalid UTF-8 makes the conversion
// fail, and then the result is nullopt.
std::optional<std::u16string> lower_utf16(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::u16string in(static_cast<std::size_t>(len), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8(in.data(), len, nullptr, s.data(), static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return std::nullopt;
  // The root locale: language-neutral full mapping, final sigma by context.
  err = U_ZERO_ERROR;
  int32_t out_len = u_strToLower(nullptr, 0, in.data(), len, "", &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::nullopt;
  std::u16string out(static_cast<std::size_t>(out_len), u'\0');
  err = U_ZERO_ERROR;
  u_strToLower(out.data(), out_len, in.data(), len, "", &err);
  if (U_FAILURE(err)) return std::nullopt;
  return out;
}

}  // namespace

// Equal-length strings are first compared with ASCII-only case folding. Anything else goes through
// full Unicode lowercasing, so "Ä" and "ä" also compare equal. If either side is not valid UTF-8
// and the ASCII comparison failed, the result is false.
bool eq_ci(std::string_view a, std::string_view b) {
  if (a.size() == b.size()) {
    bool same = true;
    for (std::size_t i = 0; i < a.size() && same; ++i) {
      unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
      if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
      if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
      same = x == y;
    }
    if (same) return true;
  }
  auto la = lower_utf16(a), lb = lower_utf16(b);
  if (!la || !lb) return false;
  return *la == *lb;
}

std::string lower(std::string_view text) {
  auto l = lower_utf16(text);
  if (!l) {
    // Not UTF-8: nothing beyond ASCII can be mapped with confidence.
    std::string out(text);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = 0;
  // The same two-call pattern as above, now converting the lowercased UTF-16 text back to UTF-8.
  u_strToUTF8(nullptr, 0, &len, l->data(), static_cast<int32_t>(l->size()), &err);
  std::string out(static_cast<std::size_t>(len), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len, nullptr, l->data(), static_cast<int32_t>(l->size()), &err);
  return out;
}

bool white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// Splits on Unicode white space and returns views into text. Invalid byte sequences decode to a
// negative c and count as word characters. Empty or all-blank text gives an empty vector, and text
// longer than int32 offsets allow comes back as one word.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return {text};
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto end = static_cast<int32_t>(text.size());
  int32_t i = 0, start = -1;
  while (i < end) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, end, c);
    bool blank = c >= 0 && white_space(static_cast<char32_t>(c));
    if (blank && start >= 0) {
      out.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
      start = -1;
    } else if (!blank && start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.push_back(text.substr(static_cast<std::size_t>(start)));
  return out;
}

// Counts n code points using ICU's one-step UTF-8 advance and returns that prefix, or all of text
// if it is shorter.
std::string_view first_chars(std::string_view text, std::size_t n) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return text;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto end = static_cast<int32_t>(text.size());
  int32_t i = 0;
  for (std::size_t k = 0; k < n && i < end; ++k) U8_FWD_1(p, i, end);
  return text.substr(0, static_cast<std::size_t>(i));
}

// Counts code points, not bytes, so "µm" has 2 characters although it takes 3 bytes.
std::size_t char_count(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) U8_FWD_1(p, i, text.size());
  return n;
}

// Builds a random version 4 UUID in the 8-4-4-4-12 hex layout. Byte 6 gets version nibble 4 and
// byte 8 gets variant bits 10. It throws when getentropy cannot supply 16 bytes.
std::string new_uuid() {
  unsigned char b[16];
  if (getentropy(b, sizeof b) != 0) throw std::runtime_error("no random source");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

// Accepts an optional sign, then "inf", "infinity" or "nan" in any case, or digits with an
// optional fraction and an optional exponent, with nothing after. So ".5" and "5." parse, while
// ".", "1e", "1e+" and " 1" give nullopt.
std::optional<double> parse_number(std::string_view t) {
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    neg = t[i] == '-';
    ++i;
  }
  std::string_view body = t.substr(i);
  auto ieq = [](std::string_view s, std::string_view w) {
    if (s.size() != w.size()) return false;
    for (std::size_t k = 0; k < s.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(s[k])) != w[k]) return false;
    return true;
  };
  if (ieq(body, "inf") || ieq(body, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (ieq(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t digits = 0, j = 0;
  while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++digits;
  if (j < body.size() && body[j] == '.') {
    ++j;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    std::size_t exp_digits = 0;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (j != body.size()) return std::nullopt;
  double v = 0;
  // from_chars takes neither a leading "+" nor a point without digits before
  // it in every library; the syntax was checked above, so hand it the body.
  auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The order counts digits before the point after leading zeros, or minus the zeros after the
  // point, plus the exponent. For example, "12e400" gives order 2 + 400 and so infinity.
  // "0.001e-400" gives order -2 - 400 and so 0.
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as a decimal reader
    // would; which one it is follows from the position of the first
    // significant digit and the exponent, not from the exponent's sign.
    auto e = body.find_first_of("eE");
    std::string_view mantissa = body.substr(0, e);
    long long order = 0;
    auto point = mantissa.find('.');
    std::string_view whole = mantissa.substr(0, point);
    auto first = whole.find_first_not_of('0');
    if (first != std::string_view::npos) {
      order = static_cast<long long>(whole.size() - first);
    } else if (point != std::string_view::npos) {
      std::string_view frac = mantissa.substr(point + 1);
      auto nz = frac.find_first_not_of('0');
      order = nz == std::string_view::npos ? 0 : -static_cast<long long>(nz);
    }
    if (e != std::string_view::npos) {
      std::string_view exp = body.substr(e + 1);
      bool exp_neg = !exp.empty() && exp[0] == '-';
      if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
      long long x = 0;
      // Capping the exponent at 1e9 keeps the order from overflowing for exponents with many
      // digits.
      for (char c : exp) x = std::min<long long>(x * 10 + (c - '0'), 1000000000LL);
      order += exp_neg ? -x : x;
    }
    v = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

namespace {

// The fewest significant digits that read back as `x`, laid out without an
// exponent. The fixed form of to_chars cannot give them for large values: it
// counts characters, not significant digits, so it writes 1e23 as its binary
// value 99999999999999991611392 (one character shorter than 1 and 23 zeros)
// and 2^70 as 1180591620717411303424 (a tie, which goes to the exact value).
template <class F>
std::string plain_shortest(F x) {
  // Takes the shortest round-trip digits from the scientific form, then places the point from the
  // exponent. For example, "1.25e-03" becomes "0.00125", "1.25e+01" becomes "12.5", and "1e+23"
  // becomes "1" followed by 23 zeros.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // How many digits stand before the point.
  const long whole = static_cast<long>(exp) + 1;
  const long n = static_cast<long>(digits.size());
  if (whole <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-whole), '0');
    out += digits;
  } else if (whole >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(whole - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(whole));
    out += '.';
    out.append(digits, static_cast<std::size_t>(whole));
  }
  return out;
}

}  // namespace

// NaN and infinities print as in fmt; every finite value is written without an exponent.
std::string shortest(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  return plain_shortest(x);
}

namespace {

using rpc::codec::Array;
using rpc::codec::Bin;
using rpc::codec::Ext;
using rpc::codec::Map;
using rpc::codec::NegInt;
using rpc::codec::Nil;
using rpc::codec::Str;

// Prints each byte as an unsigned decimal, so a string containing byte 0xff prints as [255].
std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char b[12];
          std::snprintf(b, sizeof b, "\\u{%x}", static_cast<unsigned>(c));
          out += b;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// A string is quoted only when inside an array or map; a top-level string is returned as it is.
// Strings that are not UTF-8, and binary data, print as byte lists. Raw values are decoded and
// shown in their place, and any other kind prints as [type, bytes].
std::string display(const Mp& v, bool in_container) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Nil>) return "nil";
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, uint64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, NegInt>) return std::to_string(x.v);
        else if constexpr (std::is_same_v<T, float>) {
          // Shortest as a 32-bit value: 0.1f shows as 0.1, not as its widened digits.
          if (!std::isfinite(x)) return shortest(static_cast<double>(x));
          return plain_shortest(x);
        }
        else if constexpr (std::is_same_v<T, double>) return shortest(x);
        else if constexpr (std::is_same_v<T, Str>) {
          if (!rpc::codec::valid_utf8(x.bytes)) return byte_list(x.bytes);
          return in_container ? debug_quoted(x.bytes) : x.bytes;
        } else if constexpr (std::is_same_v<T, Bin>) return byte_list(x.bytes);
        else if constexpr (std::is_same_v<T, Array>) {
          std::string out = "[";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ", ";
            out += display(x[i], true);
          }
          return out + "]";
        } else if constexpr (std::is_same_v<T, Map>) {
          std::string out = "{";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ", ";
            out += display(x[i].first, true) + ": " + display(x[i].second, true);
          }
          return out + "}";
        } else if constexpr (std::is_same_v<T, rpc::codec::Raw>) {
          auto decoded = rpc::codec::decode_one(x.bytes);
          const Mp* inner = std::get_if<Mp>(&decoded);
          return inner ? display(*inner, in_container) : byte_list(x.bytes);
        } else {
          return "[" + std::to_string(x.type) + ", " + byte_list(x.bytes) + "]";
        }
      },
      v.v);
}

}  // namespace

std::string binary_text(std::size_t bytes) { return format("<{} bytes of binary data>", bytes); }

// Signed integers go through Mp::integer. Object keys become string keys in the JSON value's
// iteration order, and kinds not listed become Nil.
Mp to_mp(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return Mp(Nil{});
    case Json::value_t::boolean: return Mp(value.get<bool>());
    case Json::value_t::number_unsigned: return Mp(value.get<uint64_t>());
    case Json::value_t::number_integer: return Mp::integer(value.get<int64_t>());
    case Json::value_t::number_float: return Mp(value.get<double>());
    case Json::value_t::string: return Mp::str(value.get<std::string>());
    case Json::value_t::array: {
      Array a;
      a.reserve(value.size());
      for (const auto& e : value) a.push_back(to_mp(e));
      return Mp(std::move(a));
    }
    case Json::value_t::object: {
      Map m;
      m.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) m.emplace_back(Mp::str(it.key()), to_mp(it.value()));
      return Mp(std::move(m));
    }
    default: return Mp(Nil{});
  }
}

// JSON has no NaN or infinity, so such floats become null. Strings that are not UTF-8 become "",
// and binary data becomes a size text. A key that is not text is rendered with display, and a
// later key with the same text overwrites an earlier one.
Json to_json(const Mp& value) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Nil>) return nullptr;
        else if constexpr (std::is_same_v<T, bool>) return x;
        else if constexpr (std::is_same_v<T, uint64_t>) return x;
        else if constexpr (std::is_same_v<T, NegInt>) return x.v;
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          if (!std::isfinite(x)) return nullptr;
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, Str>) {
          if (!rpc::codec::valid_utf8(x.bytes)) return "";
          return x.bytes;
        } else if constexpr (std::is_same_v<T, Bin>) {
          return binary_text(x.bytes.size());
        } else if constexpr (std::is_same_v<T, Array>) {
          Json a = Json::array();
          a.get_ref<Json::array_t&>().reserve(x.size());
          for (const auto& e : x) a.push_back(to_json(e));
          return a;
        } else if constexpr (std::is_same_v<T, Map>) {
          Json o = Json::object();
          for (const auto& [k, v] : x) {
            std::string key;
            if (auto t = k.text()) key = std::string(*t);
            else key = display(k, false);
            o[key] = to_json(v);
          }
          return o;
        } else if constexpr (std::is_same_v<T, rpc::codec::Raw>) {
          // Undecodable raw bytes become null instead of failing the whole conversion.
          auto decoded = rpc::codec::decode_one(x.bytes);
          const Mp* inner = std::get_if<Mp>(&decoded);
          return inner ? to_json(*inner) : nullptr;
        } else {
          return nullptr;
        }
      },
      value.v);
}

// Follows the same rules as the Mp conversion above, and an extension value becomes null.
Json to_json(const msgpack::object& value) {
  switch (value.type) {
    case msgpack::type::NIL:
      return nullptr;
    case msgpack::type::BOOLEAN:
      return value.via.boolean;
    case msgpack::type::POSITIVE_INTEGER:
      return value.via.u64;
    case msgpack::type::NEGATIVE_INTEGER:
      return value.via.i64;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      if (!std::isfinite(value.via.f64)) return nullptr;
      return value.via.f64;
    case msgpack::type::STR: {
      std::string_view text(value.via.str.ptr, value.via.str.size);
      if (!rpc::codec::valid_utf8(text)) return "";
      return text;
    }
    case msgpack::type::BIN:
      return binary_text(value.via.bin.size);
    case msgpack::type::ARRAY: {
      Json a = Json::array();
      auto& items = a.get_ref<Json::array_t&>();
      items.reserve(value.via.array.size);
      for (uint32_t i = 0; i < value.via.array.size; ++i) items.push_back(to_json(value.via.array.ptr[i]));
      return a;
    }
    case msgpack::type::MAP: {
      Json o = Json::object();
      for (uint32_t i = 0; i < value.via.map.size; ++i) {
        const msgpack::object& k = value.via.map.ptr[i].key;
        std::string key;
        // UTF-8 string keys are used as they are; any other key is converted and rendered with
        // display, so an integer key 5 becomes "5".
        if (k.type == msgpack::type::STR && rpc::codec::valid_utf8(std::string_view(k.via.str.ptr, k.via.str.size)))
          key.assign(k.via.str.ptr, k.via.str.size);
        else
          key = display(rpc::wire::value(k), false);
        o[key] = to_json(value.via.map.ptr[i].val);
      }
      return o;
    }
    case msgpack::type::EXT:
      return nullptr;
  }
  return nullptr;
}

// Must be called while an exception is being handled, because the bare throw rethrows it for
// logging; outside a handler, std::terminate runs. The details go to stderr, and the caller
// receives only a generic message naming the tool.
ToolError internal_error(std::string_view tool) {
  const int n = int(tool.size());
  try {
    throw;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "Tool '%.*s' failed internally: %s\n", n, tool.data(), ex.what());
  } catch (...) {
    std::fprintf(stderr, "Tool '%.*s' failed internally.\n", n, tool.data());
  }
  return ToolError(format(
      "Internal error in the MCP server (tool '{}' panicked). This is a bug, please report it. Check the "
      "Kestrune state with 'status'.",
      tool));
}

// Compact output, and invalid UTF-8 in strings is replaced instead of making dump throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace util
