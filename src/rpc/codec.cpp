#include "rpc/codec.hpp"

#include <msgpack.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <type_traits>

namespace rpc::codec {

Value Value::integer(int64_t i) {
  if (i >= 0) return Value(static_cast<uint64_t>(i));
  return Value(NegInt{i});
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  if (static_cast<std::size_t>(n) != s.size()) return false;
  int32_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::string_view> Value::text() const {
  const Str* s = std::get_if<Str>(&v);
  if (!s || !valid_utf8(s->bytes)) return std::nullopt;
  return std::string_view(s->bytes);
}

std::optional<uint64_t> Value::as_u64() const {
  if (auto u = std::get_if<uint64_t>(&v)) return *u;
  if (auto n = std::get_if<NegInt>(&v); n && n->v >= 0) return static_cast<uint64_t>(n->v);
  return std::nullopt;
}

std::optional<int64_t> Value::as_i64() const {
  if (auto u = std::get_if<uint64_t>(&v)) {
    if (*u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(*u);
  }
  if (auto n = std::get_if<NegInt>(&v)) return n->v;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (auto u = std::get_if<uint64_t>(&v)) return static_cast<double>(*u);
  if (auto n = std::get_if<NegInt>(&v)) return static_cast<double>(n->v);
  if (auto f = std::get_if<float>(&v)) return static_cast<double>(*f);
  if (auto d = std::get_if<double>(&v)) return *d;
  return std::nullopt;
}

std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) return s;
  int32_t start = 0;
  int32_t end = static_cast<int32_t>(s.size());
  while (start < end) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

const Value* get(const Value& map, std::string_view key) {
  const Map* m = map.map();
  if (!m) return nullptr;
  for (const auto& [k, val] : *m) {
    // Bytes equal to a valid text are valid text themselves.
    if (auto s = std::get_if<Str>(&k.v); s && s->bytes == key) return &val;
  }
  return nullptr;
}

Value map_of(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  Map m;
  m.reserve(entries.size());
  for (const auto& [k, v] : entries) m.emplace_back(Value::str(std::string(k)), v);
  return Value(std::move(m));
}

namespace {

struct StringSink {
  std::string& out;
  void write(const char* data, std::size_t size) { out.append(data, size); }
};

// A float in its own form, float 32 (0xca) or float 64 (0xcb), big-endian.
// msgpack-cxx writes a whole-numbered float as an integer, which an
// application reading a float member refuses, and which loses the sign of -0.0.
template <class F>
void put_float(StringSink& sink, F f) {
  using Bits = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
  const Bits bits = std::bit_cast<Bits>(f);
  char buf[1 + sizeof(Bits)];
  buf[0] = static_cast<char>(sizeof(F) == 4 ? 0xca : 0xcb);
  for (std::size_t i = 0; i < sizeof(Bits); ++i)
    buf[1 + i] = static_cast<char>(bits >> (8 * (sizeof(Bits) - 1 - i)));
  sink.write(buf, sizeof buf);
}

void pack(msgpack::packer<StringSink>& pk, StringSink& sink, const Value& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Nil>) {
          pk.pack_nil();
        } else if constexpr (std::is_same_v<T, bool>) {
          if (x) pk.pack_true(); else pk.pack_false();
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          pk.pack_uint64(x);
        } else if constexpr (std::is_same_v<T, NegInt>) {
          pk.pack_int64(x.v);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          put_float(sink, x);
        } else if constexpr (std::is_same_v<T, Str>) {
          pk.pack_str(static_cast<uint32_t>(x.bytes.size()));
          pk.pack_str_body(x.bytes.data(), static_cast<uint32_t>(x.bytes.size()));
        } else if constexpr (std::is_same_v<T, Bin>) {
          pk.pack_bin(static_cast<uint32_t>(x.bytes.size()));
          pk.pack_bin_body(x.bytes.data(), static_cast<uint32_t>(x.bytes.size()));
        } else if constexpr (std::is_same_v<T, Array>) {
          pk.pack_array(static_cast<uint32_t>(x.size()));
          for (const auto& e : x) pack(pk, sink, e);
        } else if constexpr (std::is_same_v<T, Map>) {
          pk.pack_map(static_cast<uint32_t>(x.size()));
          for (const auto& [k, e] : x) {
            pack(pk, sink, k);
            pack(pk, sink, e);
          }
        } else if constexpr (std::is_same_v<T, Ext>) {
          pk.pack_ext(x.bytes.size(), x.type);
          pk.pack_ext_body(x.bytes.data(), static_cast<uint32_t>(x.bytes.size()));
        } else if constexpr (std::is_same_v<T, Raw>) {
          sink.write(x.bytes.data(), x.bytes.size());
        }
      },
      value.v);
}

// The size of a value's header in its shortest encoding: with the payload of
// strings, binaries and extensions this is what the value cost on the wire.
uint64_t header_size(uint64_t length, bool has_8bit_form) {
  if (length < 32 && !has_8bit_form) return 1;
  if (length < 256) return 2;
  if (length < 65536) return 3;
  return 5;
}

uint64_t unsigned_size(uint64_t v) { return v < 128 ? 1 : v < 256 ? 2 : v < 65536 ? 3 : v < (1ull << 32) ? 5 : 9; }

// Builds values while the streaming parser walks the input. Containers reserve
// only a bounded amount up front: a length prefix is a claim, not a fact, and
// every element still has to arrive as at least one byte.
//
// With an admission function every value is taken for a message: once its
// kind and id are read, the rest is built only as far as the allowance goes,
// and beyond it the parser walks on without building anything, so that a
// message too large costs no more memory than its allowance.
class Builder {
 public:
  static constexpr std::size_t reserve_cap = 4096;

  struct DepthError : std::runtime_error {
    DepthError() : std::runtime_error("nesting deeper than 1024 levels") {}
  };

  void set_admit(std::shared_ptr<Admit> admit) {
    admit_ = std::move(admit);
    allowance_ = admit_ ? Allowance{} : Allowance{UINT64_MAX, UINT64_MAX};
    capturing_ = admit_ != nullptr;
  }
  const Decoder::Usage& usage() const { return usage_; }

  void init() {
    stack_.clear();
    usage_ = {};
    allowance_ = Allowance{};
    if (!admit_) allowance_ = Allowance{UINT64_MAX, UINT64_MAX};
    building_ = true;
    top_elements_ = 0;
    head_ = 2;
    capturing_ = admit_ != nullptr;
  }
  // Whether the bytes of the current message may still be wanted in wire form.
  bool capturing() const { return capturing_; }
  bool referenced() const { return false; }
  void set_referenced(bool) {}

  bool visit_nil() { return leaf(Value(Nil{}), 1); }
  bool visit_boolean(bool v) { return leaf(Value(v), 1); }
  bool visit_positive_integer(uint64_t v) { return leaf(Value(v), unsigned_size(v)); }
  bool visit_negative_integer(int64_t v) {
    // Some encoders write non-negative values in signed formats.
    if (v >= 0) return leaf(Value(static_cast<uint64_t>(v)), unsigned_size(static_cast<uint64_t>(v)));
    uint64_t size = v >= -32 ? 1 : v >= INT8_MIN ? 2 : v >= INT16_MIN ? 3 : v >= INT32_MIN ? 5 : 9;
    return leaf(Value(NegInt{v}), size);
  }
  bool visit_float32(float v) { return leaf(Value(v), 5); }
  bool visit_float64(double v) { return leaf(Value(v), 9); }
  bool visit_str(const char* p, uint32_t n) {
    return counted(header_size(n, false) + n) && leaf(building_ ? Value(Str{std::string(p, n)}) : Value(), 0);
  }
  bool visit_bin(const char* p, uint32_t n) {
    return counted(header_size(n, true) + n) && leaf(building_ ? Value(Bin{std::string(p, n)}) : Value(), 0);
  }
  bool visit_ext(const char* p, uint32_t n) {
    if (!counted(header_size(n, true) + 1 + n)) return false;
    // The parser hands over the type byte followed by the data.
    Ext e;
    if (n > 0 && building_) {
      e.type = static_cast<int8_t>(p[0]);
      e.bytes.assign(p + 1, n - 1);
    }
    return leaf(Value(std::move(e)), 0);
  }
  bool start_array(uint32_t n) {
    push(n < 16 ? 1 : (n < 65536 ? 3 : 5));
    // What is not built stays a nil on the stack: only walked, never kept.
    if (!building_ && stack_.size() > 1) return true;
    Array a;
    if (building_) a.reserve(std::min<std::size_t>(n, reserve_cap));
    stack_.back().value = Value(std::move(a));
    return true;
  }
  bool start_array_item() { return true; }
  bool end_array_item() { return true; }
  bool end_array() { return pop(); }
  bool start_map(uint32_t n) {
    push(n < 16 ? 1 : (n < 65536 ? 3 : 5));
    // A message is an array: a map at the top is ignored by its reader.
    if (admit_ && stack_.size() == 1) stop_building(false);
    if (!building_ && stack_.size() > 1) return true;
    Map m;
    if (building_) m.reserve(std::min<std::size_t>(n, reserve_cap / 2));
    stack_.back().value = Value(std::move(m));
    return true;
  }
  bool start_map_key() { return true; }
  bool end_map_key() { return true; }
  bool start_map_value() { return true; }
  bool end_map_value() { return true; }
  bool end_map() { return pop(); }
  // The streaming parser reports a malformed byte only through this hook and
  // otherwise answers as if it needed more input, which would stall the stream.
  void parse_error(std::size_t, std::size_t) {
    throw std::runtime_error("invalid MessagePack data");
  }
  void insufficient_bytes(std::size_t, std::size_t) {}


  Value take() { return std::move(result_); }

 private:
  struct Frame {
    Value value;
    std::optional<Value> key;
  };

  // Counts what arrived; false never stops the parser, which must walk on to
  // the end of the message, only the building.
  bool counted(uint64_t bytes) {
    usage_.bytes += bytes;
    ++usage_.values;
    if ((building_ || usage_.wire) && (usage_.bytes > allowance_.bytes || usage_.values > allowance_.values))
      stop_building(true);
    return true;
  }
  // Keeps the kind and id of a message and drops everything else built so far.
  void stop_building(bool too_large) {
    building_ = false;
    usage_.too_large = usage_.too_large || too_large;
    if (too_large) usage_.wire = false;
    capturing_ = usage_.wire;
    for (std::size_t i = 1; i < stack_.size(); ++i) {
      if (stack_[i].value.is_map()) stack_[i].value = Value(Map{});
      else stack_[i].value = Value(Array{});
      stack_[i].key.reset();
    }
    if (!stack_.empty()) {
      if (Array* top = stack_[0].value.array(); top && top->size() > 2) {
        top->resize(2);
        top->shrink_to_fit();
      }
    }
  }
  void admit() {
    const Array& top = *stack_[0].value.array();
    auto kind = top[0].as_u64();
    auto id = top[1].as_u64();
    std::optional<Allowance> allowed;
    if (kind) allowed = (*admit_)(*kind, id.value_or(0));
    if (!allowed) {
      stop_building(false);
      return;
    }
    allowance_ = *allowed;
    if (allowance_.wire) {
      // The status is built; the payload after it only walked, its bytes kept by the decoder.
      usage_.wire = true;
      head_ = 3;
      stop_building(false);
    } else {
      capturing_ = false;
    }
    if (usage_.bytes > allowance_.bytes || usage_.values > allowance_.values) stop_building(true);
  }

  // The level of a value is one more than the containers open around it; the
  // limit counts scalars as well, so a number inside the deepest allowed array fails too.
  void check_level() const {
    if (stack_.size() >= Decoder::max_depth) throw DepthError();
  }
  void push(uint64_t header) {
    check_level();
    counted(header);
    stack_.emplace_back();
  }
  bool leaf(Value v, uint64_t size) {
    check_level();
    if (size) counted(size);
    return add(std::move(v));
  }
  bool pop() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(v));
  }
  bool add(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    // A message's kind and id are kept whatever else is dropped.
    bool head = false;
    if (admit_ && stack_.size() == 1 && stack_[0].value.is_array()) head = ++top_elements_ <= head_;
    if (!building_ && !head) return true;
    Frame& f = stack_.back();
    if (Array* a = f.value.array()) {
      a->push_back(std::move(v));
      if (head && top_elements_ == 2 && building_) admit();
    } else if (Map* m = f.value.map()) {
      if (!f.key) {
        f.key = std::move(v);
      } else {
        m->emplace_back(std::move(*f.key), std::move(v));
        f.key.reset();
      }
    }
    return true;
  }

  std::vector<Frame> stack_;
  Value result_;
  std::shared_ptr<Admit> admit_;
  Allowance allowance_{UINT64_MAX, UINT64_MAX};
  Decoder::Usage usage_;
  bool building_ = true;
  std::size_t top_elements_ = 0;
  std::size_t head_ = 2;  // the leading elements of a message kept whatever else is dropped
  bool capturing_ = false;
};

struct NoHook {
  void operator()(char*) {}
};

class Parser : public msgpack::v2::parser<Parser, NoHook>, public Builder {
  using base = msgpack::v2::parser<Parser, NoHook>;

 public:
  Parser() : base(hook_, 64 * 1024) {}
  Builder& visitor() { return *this; }
  using Builder::referenced;
  using Builder::set_referenced;

 private:
  static inline NoHook hook_{};
};

}  // namespace

void encode(const Value& value, std::string& out) {
  StringSink sink{out};
  msgpack::packer<StringSink> pk(sink);
  pack(pk, sink, value);
}

void ArrayWriter::push(const Value& element) {
  encode(element, bytes_);
  ++count_;
}

Value ArrayWriter::finish() && {
  std::string header;
  StringSink sink{header};
  msgpack::packer<StringSink>(sink).pack_array(static_cast<uint32_t>(count_));
  // The header goes at the end of the room left for it, and the rest of the room is dropped.
  const std::size_t start = header_room - header.size();
  std::memcpy(bytes_.data() + start, header.data(), header.size());
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start));
  return Value(Raw{std::move(bytes_)});
}

namespace {
// The bytes of the values already in wire form inside `value`: a message
// that carries a large one is written into a buffer of about its size.
std::size_t raw_bytes(const Value& value) {
  if (const Raw* r = std::get_if<Raw>(&value.v)) return r->bytes.size();
  std::size_t n = 0;
  if (const Array* a = value.array())
    for (const Value& e : *a) n += raw_bytes(e);
  if (const Map* m = value.map())
    for (const auto& [k, e] : *m) n += raw_bytes(k) + raw_bytes(e);
  return n;
}
}  // namespace

std::string encode(const Value& value) {
  std::string out;
  if (std::size_t raw = raw_bytes(value)) out.reserve(raw + 4096);
  encode(value, out);
  return out;
}

struct Decoder::Impl {
  Parser parser;
  bool failed = false;
};

Decoder::Decoder() : impl_(std::make_unique<Impl>()) {}
Decoder::~Decoder() = default;

void Decoder::feed(const char* data, std::size_t size) {
  char* p = buffer(size);
  std::memcpy(p, data, size);
  consumed(size);
}

char* Decoder::buffer(std::size_t at_least) {
  if (impl_->parser.buffer_capacity() < at_least) impl_->parser.reserve_buffer(at_least);
  return impl_->parser.buffer();
}

void Decoder::consumed(std::size_t size) { impl_->parser.buffer_consumed(size); }

void Decoder::set_admit(Admit admit) {
  admit_ = std::make_shared<Admit>(std::move(admit));
  impl_->parser.set_admit(admit_);
}

// A fresh parser with the bytes not yet parsed: the parser keeps the largest
// buffer it ever needed, and one large message must not pin it for good.
void Decoder::renew() {
  auto fresh = std::make_unique<Impl>();
  fresh->parser.set_admit(admit_);
  std::size_t rest = impl_->parser.nonparsed_size();
  fresh->parser.reserve_buffer(rest);
  std::memcpy(fresh->parser.buffer(), impl_->parser.nonparsed_buffer(), rest);
  fresh->parser.buffer_consumed(rest);
  impl_ = std::move(fresh);
}

Decoder::Status Decoder::next(Value& out) {
  // A buffer this large after a message gives its memory back.
  static constexpr std::size_t renew_after = 1024 * 1024;
  if (impl_->failed) return Status::Error;
  try {
    // What this step parses stays in the buffer until the next one: kept
    // while the message may be wanted in wire form.
    const char* from = impl_->parser.nonparsed_buffer();
    std::size_t before = impl_->parser.parsed_size();
    bool done = impl_->parser.next();
    if (impl_->parser.capturing()) capture_.append(from, impl_->parser.parsed_size() - before);
    else capture_.clear();
    if (!done) {
      // A string or binary must be whole before it can be looked at, let
      // alone skipped: one larger than any answer may be cannot be waited for.
      if (admit_ && impl_->parser.nonparsed_size() > max_answer_bytes + renew_after)
        throw std::runtime_error("a value larger than 256 MiB");
      return Status::NeedMore;
    }
    out = impl_->parser.take();
    usage_ = impl_->parser.usage();
    if (usage_.wire) keep_wire(out);
    capture_.clear();
    if (capture_.capacity() > renew_after) capture_.shrink_to_fit();
    std::size_t size = impl_->parser.parsed_size();
    impl_->parser.reset();
    if (size > renew_after) renew();
    return Status::Value;
  } catch (const std::exception& e) {
    impl_->failed = true;
    error_ = e.what();
    return Status::Error;
  }
}

namespace {
// Moves `off` past one whole value of `bytes`.
void skip_value(std::string_view bytes, std::size_t& off) {
  msgpack::null_visitor skip;
  if (!msgpack::v2::parse(bytes.data(), bytes.size(), off, skip)) throw std::runtime_error("value cut short");
}
}  // namespace

void Decoder::keep_wire(Value& message) {
  // The message is [1, id, status, payload, ...]: the payload's bytes follow
  // the array's header and the three values before it.
  std::string_view bytes = capture_;
  std::size_t off = 0, count = 0;
  auto byte = [&](std::size_t i) { return static_cast<uint8_t>(bytes.at(i)); };
  uint8_t first = byte(0);
  if ((first & 0xf0) == 0x90) {
    count = first & 0x0f;
    off = 1;
  } else if (first == 0xdc) {
    count = (std::size_t{byte(1)} << 8) | byte(2);
    off = 3;
  } else if (first == 0xdd) {
    count = (std::size_t{byte(1)} << 24) | (std::size_t{byte(2)} << 16) | (std::size_t{byte(3)} << 8) | byte(4);
    off = 5;
  } else {
    throw std::runtime_error("an answer that is not an array");
  }
  Array* head = message.array();
  if (count < 4 || !head) return;
  for (int i = 0; i < 3; ++i) skip_value(bytes, off);
  std::size_t start = off;
  // The payload is normally the last element; anything after it is dropped.
  if (count > 4) {
    skip_value(bytes, off);
    capture_.erase(off);
  }
  capture_.erase(0, start);
  head->resize(3);
  head->push_back(Value(Raw{std::move(capture_)}));
  capture_ = std::string();
}

Value built(Value value) {
  const Raw* raw = std::get_if<Raw>(&value.v);
  if (!raw) return value;
  auto decoded = decode_one(raw->bytes);
  if (Value* v = std::get_if<Value>(&decoded)) return std::move(*v);
  return Value();
}

bool Decoder::has_partial() const { return impl_->parser.nonparsed_size() > 0 || impl_->parser.parsed_size() > 0; }

std::variant<Value, std::string> decode_one(std::string_view bytes) {
  Decoder d;
  d.feed(bytes.data(), bytes.size());
  Value v;
  switch (d.next(v)) {
    case Decoder::Status::Value:
      if (d.has_partial()) return std::string("trailing bytes after the value");
      return v;
    case Decoder::Status::NeedMore:
      return std::string("value cut short");
    case Decoder::Status::Error:
      break;
  }
  return d.error();
}

}  // namespace rpc::codec

namespace rpc::codec {

StreamReader::StreamReader(Source source, std::size_t chunk) : source(std::move(source)), chunk(chunk) {}

std::variant<std::optional<Value>, ReadError> read_message(StreamReader& reader) {
  Value value;
  for (;;) {
    switch (reader.decoder.next(value)) {
      case Decoder::Status::Value:
        return std::optional<Value>(std::move(value));
      case Decoder::Status::Error:
        return ReadError{reader.decoder.error()};
      case Decoder::Status::NeedMore:
        break;
    }
    char* buf = reader.decoder.buffer(reader.chunk);
    long n;
    do {
      n = reader.source(buf, reader.chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ReadError{std::system_category().message(errno)};
    if (n == 0) {
      if (reader.decoder.has_partial()) return ReadError{"stream ended inside a value"};
      return std::optional<Value>();
    }
    reader.decoder.consumed(static_cast<std::size_t>(n));
  }
}

}  // namespace rpc::codec
