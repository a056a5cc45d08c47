// MessagePack values and their wire encoding.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace rpc::codec {

struct Value;

using Array = std::vector<Value>;
// Maps keep their entries in wire order; keys may be any value and may repeat.
using Map = std::vector<std::pair<Value, Value>>;

struct Nil {
  bool operator==(const Nil&) const = default;
};
// A string as received: normally UTF-8, but undecodable bytes are kept as they are.
struct Str {
  std::string bytes;
  bool operator==(const Str&) const = default;
};
struct Bin {
  std::string bytes;
  bool operator==(const Bin&) const = default;
};
struct Ext {
  int8_t type = 0;
  std::string bytes;
  bool operator==(const Ext&) const = default;
};
// The negative form of an integer (always < 0 once decoded; encoders may build any value).
struct NegInt {
  int64_t v = 0;
  bool operator==(const NegInt&) const = default;
};

// A value already in its wire form, written out as these bytes: a list too
// large to hold as values goes out from its encoding alone. The decoder makes
// one only for the payload of an answer its admission asked to keep so (see
// `Allowance::wire`).
struct Raw {
  std::string bytes;
  bool operator==(const Raw&) const = default;
};

struct Value {
  std::variant<Nil, bool, uint64_t, NegInt, float, double, Str, Bin, Array, Map, Ext, Raw> v;

  Value() = default;
  Value(Nil n) : v(n) {}
  Value(bool b) : v(b) {}
  Value(uint64_t u) : v(u) {}
  Value(NegInt n) : v(n) {}
  Value(float f) : v(f) {}
  Value(double d) : v(d) {}
  Value(Str s) : v(std::move(s)) {}
  Value(Bin b) : v(std::move(b)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Map m) : v(std::move(m)) {}
  Value(Ext e) : v(std::move(e)) {}
  Value(Raw r) : v(std::move(r)) {}

  // Integer of either sign: non-negative values take the unsigned form.
  static Value integer(int64_t i);
  static Value str(std::string s) { return Value(Str{std::move(s)}); }

  bool is_nil() const { return std::holds_alternative<Nil>(v); }
  bool is_array() const { return std::holds_alternative<Array>(v); }
  bool is_map() const { return std::holds_alternative<Map>(v); }
  const Array* array() const { return std::get_if<Array>(&v); }
  Array* array() { return std::get_if<Array>(&v); }
  const Map* map() const { return std::get_if<Map>(&v); }
  Map* map() { return std::get_if<Map>(&v); }
  const bool* boolean() const { return std::get_if<bool>(&v); }
  // The text of a string that is valid UTF-8; nothing for any other value.
  std::optional<std::string_view> text() const;
  // An integer that is not negative.
  std::optional<uint64_t> as_u64() const;
  // An integer that fits a signed 64-bit number.
  std::optional<int64_t> as_i64() const;
  // Any number (integer or float) as a 64-bit float.
  std::optional<double> as_f64() const;

  // Same kind and same content; arrays and maps element by element in order.
  bool operator==(const Value& o) const { return v == o.v; }
};

bool valid_utf8(std::string_view s);
// `s` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view s);

// The first member of a map whose key is a string equal to `key`.
const Value* get(const Value& map, std::string_view key);

// Build a map from string keys, in the given order.
Value map_of(std::initializer_list<std::pair<std::string_view, Value>> entries);

// The whole value as MessagePack bytes, appended to `out`.
void encode(const Value& value, std::string& out);
std::string encode(const Value& value);

// An array built element by element in its wire form: of a long list only
// the bytes are kept, not a value per element and item.
class ArrayWriter {
 public:
  void push(const Value& element);
  std::size_t size() const { return count_; }
  // The whole array, encoded as `encode` would write an Array of the elements.
  Value finish() &&;

 private:
  static constexpr std::size_t header_room = 5;  // the longest array header
  std::string bytes_ = std::string(header_room, '\0');
  std::size_t count_ = 0;
};

// What one call's answer may hold in all (its partial results and its final
// message, counted as they arrive): beyond this it fails instead of growing.
inline constexpr uint64_t max_answer_bytes = 256ull * 1024 * 1024;
inline constexpr uint64_t max_answer_values = 16'777'216;

// How much of a message may be kept.
struct Allowance {
  uint64_t bytes = max_answer_bytes;
  uint64_t values = max_answer_values;
  // An answer [1, id, status, payload] whose payload is kept as its bytes (a
  // Raw) instead of being built: for a reader that takes it apart itself.
  // It is walked and counted all the same.
  bool wire = false;
};

// Asked once a message's kind and id have been read: how much of the rest
// may be built; nothing when only the kind and id are needed.
using Admit = std::function<std::optional<Allowance>(uint64_t kind, uint64_t id)>;

// Incremental decoder of back-to-back values from a byte stream.
class Decoder {
 public:
  static constexpr std::size_t max_depth = 1024;

  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Appends received bytes.
  void feed(const char* data, std::size_t size);
  // Space to receive into directly; call `consumed` with the count written.
  char* buffer(std::size_t at_least);
  void consumed(std::size_t size);

  enum class Status { Value, NeedMore, Error };
  // Decodes the next complete value. After `Error`, `error()` says why and the stream is unusable.
  Status next(Value& out);
  const std::string& error() const { return error_; }

  // Makes every value a message: an array whose first two elements are its
  // kind and id, the rest built as far as `admit` allows. Without it values
  // are built whole.
  void set_admit(Admit admit);
  // The last value returned: whether it exceeded its allowance (then only its
  // kind and id were kept), and its size as counted against the allowance.
  struct Usage {
    uint64_t bytes = 0;
    uint64_t values = 0;
    bool too_large = false;
    bool wire = false;  // its payload was kept in wire form
  };
  const Usage& usage() const { return usage_; }
  // Whether bytes of an incomplete value are buffered.
  bool has_partial() const;

 private:
  struct Impl;
  void renew();
  // The message just completed with its payload as a Raw cut from `capture_`.
  void keep_wire(Value& message);
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<Admit> admit_;
  Usage usage_;
  std::string error_;
  // The bytes of the message being read, while it may be kept in wire form.
  std::string capture_;
};

// A payload as a built value: a Raw is decoded (nil when its bytes are not
// one value), anything else is returned as it is.
Value built(Value value);

// Decodes exactly one complete value from `bytes`; an error text otherwise.
std::variant<Value, std::string> decode_one(std::string_view bytes);

// Pulls bytes from a stream: the count read, 0 at its end, -1 with errno set.
using Source = std::function<long(char*, std::size_t)>;

// Back-to-back values from a byte source, read in chunks of `chunk` bytes.
struct StreamReader {
  explicit StreamReader(Source source, std::size_t chunk = 8192);
  Source source;
  std::size_t chunk;
  Decoder decoder;
};

struct ReadError {
  std::string text;
};

// The next value; nothing when the stream ended between values. A read
// failure or undecodable bytes (including a value cut short) give the reason,
// after which the stream cannot be resynchronised.
std::variant<std::optional<Value>, ReadError> read_message(StreamReader& reader);

}  // namespace rpc::codec
