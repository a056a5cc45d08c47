// Shared helpers of every tool: the tool error, argument readers, number
// format, quoting, grid snap, name comparison, UUIDs and JSON/MessagePack conversion.
#pragma once

#include <msgpack/object_fwd_decl.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rpc/codec.hpp"

namespace util {

using Json = nlohmann::json;
using Mp = rpc::codec::Value;

// A failure addressed to the agent: one message text.
struct ToolError {
  std::string message;
  ToolError(std::string m) : message(std::move(m)) {}
  ToolError(const char* m) : message(m) {}
};

// Either a value or a tool error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(ToolError e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, ToolError> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const ToolError& error() const { return std::get<1>(v_); }
  ToolError& error() { return std::get<1>(v_); }

 private:
  std::variant<T, ToolError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(ToolError e) : e_(std::move(e)) {}
  bool has_value() const { return !e_; }
  explicit operator bool() const { return has_value(); }
  const ToolError& error() const { return *e_; }

 private:
  std::optional<ToolError> e_;
};

// Fills each "{}" of the pattern with the next argument (texts and integers).
namespace detail {
inline void append(std::string& out, std::string_view s) { out += s; }
inline void append(std::string& out, const std::string& s) { out += s; }
inline void append(std::string& out, const char* s) { out += s; }
inline void append(std::string& out, char c) { out += c; }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
void append(std::string& out, I i) {
  out += std::to_string(i);
}
}  // namespace detail

template <class... A>
std::string format(std::string_view pattern, const A&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(A));
  std::size_t pos = 0;
  auto one = [&](const auto& arg) {
    std::size_t at = pattern.find("{}", pos);
    if (at == std::string_view::npos) return;
    out.append(pattern.substr(pos, at - pos));
    detail::append(out, arg);
    pos = at + 2;
  };
  (one(args), ...);
  out.append(pattern.substr(pos));
  return out;
}

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Vertex {
  double x = 0;
  double y = 0;
  double angle = 0;
  bool operator==(const Vertex&) const = default;
};

using Path = std::vector<Vertex>;

// Argument readers: `args` is the tool's argument object.
Result<std::string> req_str(const Json& args, std::string_view key);
Result<std::optional<std::string>> opt_str(const Json& args, std::string_view key);
Result<std::optional<double>> opt_f64(const Json& args, std::string_view key);
Result<std::optional<bool>> opt_bool(const Json& args, std::string_view key);
Result<std::vector<Json>> arr(const Json& args, std::string_view key);
Result<std::optional<Point>> opt_point(const Json& args, std::string_view key);
// A non-negative JSON integer; none when absent or anything else. For numbers
// that only tune an answer, where a wrong value means the default.
std::optional<uint64_t> opt_count(const Json& args, std::string_view key);

// Value readers; `name` is used in the messages.
Result<Point> point(const Json& value, std::string_view name);
Result<Vertex> vertex(const Json& value, std::string_view name);
Result<Path> closed_path(const Json& value, std::string_view name);

Path rect_path(Point a, Point b);
std::string vertices_sexpr(const Path& path);
// An application position [x, y] in nanometres as millimetres rounded to 0.001.
Json pt(const Json& value);

// Numbers in the file format's form: six decimals at most, at least one.
std::string fmt(double x);
// A text as a quoted S-expression string.
std::string q(std::string_view text);
// Snaps to the 2.54 mm schematic grid; the message says what moved.
std::pair<Point, std::optional<std::string>> snap(Point p, std::string_view name);
// Equal ignoring letter case (full Unicode lower-case mapping).
bool eq_ci(std::string_view a, std::string_view b);
// The full Unicode lower-case mapping that eq_ci compares, as UTF-8.
std::string lower(std::string_view text);
// Whether a code point has the Unicode White_Space property (no-break spaces included).
bool white_space(char32_t c);
// The words of a text: the runs between Unicode white space.
std::vector<std::string_view> words(std::string_view text);
// The first `n` Unicode scalar values of a text; a character is never cut.
std::string_view first_chars(std::string_view text, std::size_t n);
// How many Unicode scalar values a text holds, counted as first_chars steps.
std::size_t char_count(std::string_view text);
std::string new_uuid();

// Reads the number syntax of the file format: optional sign, digits with an
// optional point and exponent, or inf/infinity/nan in any case.
std::optional<double> parse_number(std::string_view text);
// The shortest decimal text that reads back as the same value, never with an
// exponent, without a point for integral values ("1", "0.25", "-0", "NaN", "inf").
std::string shortest(double x);
// Round half away from zero to six decimals; negative zero becomes zero.
double round6(double x);
// The same to three decimals (0.001 mm).
double round3(double x);
// Towards zero as a 64-bit integer, saturating at its ends, NaN as 0.
int64_t truncated(double x);
// Millimetres or degrees as the application's integer nanometres or
// micro-degrees: times 1000000, rounded half away from zero, saturating, NaN as 0.
int64_t micro(double x);
// Whether micro(x) is x's own integer: x is finite and its nanometres (or
// micro-degrees) fit a signed 64-bit integer.
bool micro_fits(double x);
// Refuses the lengths, positions, sizes and angles an agent gave whose
// application integers would not fit, before anything is sent. Each pattern
// names a place in the arguments: member names joined by '.', "[]" after a
// name for every element of its array, and a last "*" for every number below.
// A number found there, or each number of an array found there (a point or a
// vertex), must pass micro_fits; else "Invalid '{name}': {value} is out of
// range." with the place as the agent wrote it ("parts[2].position") and the
// number as JSON writes it. Values of other types are left to the readers.
Result<void> check_micro(const Json& args, std::initializer_list<std::string_view> patterns);

Mp to_mp(const Json& value);
Json to_json(const Mp& value);
// The same of a value unpacked from its wire form (see rpc::wire).
Json to_json(const msgpack::object& value);
// What binary data of that many bytes becomes in to_json.
std::string binary_text(std::size_t bytes);

// The answer to an internal fault of `tool`, for a catch handler only: logs
// the exception being handled and returns the agent's text.
ToolError internal_error(std::string_view tool);

// Compact JSON text as the protocol writer prints it.
std::string dump(const Json& value);

}  // namespace util
