#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "util.hpp"

using rpc::codec::Array;
using rpc::codec::Bin;
using rpc::codec::Ext;
using rpc::codec::Map;
using rpc::codec::NegInt;
using rpc::codec::Nil;
using rpc::codec::Str;
using util::Json;
using util::Mp;

TEST(ToMp, KeepsIntegerKindsAndKeyOrder) {
  Mp m = util::to_mp(Json::parse(R"({"b": 1, "a": [true, null, -2, 2.5, 1.0]})"));
  Map want = {{Mp::str("a"), Mp(Array{Mp(true), Mp(Nil{}), Mp(NegInt{-2}), Mp(2.5), Mp(1.0)})},
              {Mp::str("b"), Mp(uint64_t{1})}};
  EXPECT_EQ(m, Mp(want));
  // An integer built in code with a non-negative value still goes out unsigned.
  EXPECT_EQ(util::to_mp(Json(5)), Mp(uint64_t{5}));
}

TEST(ToJson, EveryKind) {
  EXPECT_EQ(util::dump(util::to_json(Mp(uint64_t{18446744073709551615ull}))), "18446744073709551615");
  EXPECT_EQ(util::dump(util::to_json(Mp(NegInt{-9223372036854775807ll - 1}))), "-9223372036854775808");
  EXPECT_TRUE(util::to_json(Mp(std::numeric_limits<double>::quiet_NaN())).is_null());
  EXPECT_TRUE(util::to_json(Mp(std::numeric_limits<double>::infinity())).is_null());
  EXPECT_EQ(util::dump(util::to_json(Mp(0.5f))), "0.5");
  EXPECT_TRUE(util::to_json(Mp(std::numeric_limits<float>::quiet_NaN())).is_null());
  EXPECT_TRUE(util::to_json(Mp(-std::numeric_limits<float>::infinity())).is_null());
  EXPECT_EQ(util::dump(util::to_json(Mp(1.0))), "1.0");
  EXPECT_EQ(util::to_json(Mp(Bin{"abc"})), "<3 bytes of binary data>");
  EXPECT_EQ(util::to_json(Mp(Bin{})), "<0 bytes of binary data>");
  EXPECT_EQ(util::to_json(Mp(Str{"\xff\xfe"})), "");
  EXPECT_TRUE(util::to_json(Mp(Ext{1, "x"})).is_null());
}

TEST(ToJson, MapKeysBecomeTexts) {
  Map m = {{Mp(uint64_t{7}), Mp(true)},
           {Mp::str("x"), Mp(uint64_t{1})},
           {Mp::str("x"), Mp(uint64_t{2})},
           {Mp(Nil{}), Mp(uint64_t{0})},
           {Mp(NegInt{-3}), Mp(uint64_t{0})},
           {Mp(1.0), Mp(uint64_t{0})},
           {Mp(0.5f), Mp(uint64_t{0})},
           {Mp(0.1f), Mp(uint64_t{0})},
           {Mp(Str{"h\xff"}), Mp(uint64_t{0})},
           {Mp(Bin{"h\xff"}), Mp(uint64_t{1})},
           {Mp(Array{Mp::str("a\"b"), Mp(uint64_t{1})}), Mp(uint64_t{0})},
           {Mp(Map{{Mp::str("k"), Mp(false)}}), Mp(uint64_t{0})},
           {Mp(Ext{5, "\x01"}), Mp(uint64_t{0})}};
  Json j = util::to_json(Mp(m));
  EXPECT_EQ(j["7"], true);
  EXPECT_EQ(j["x"], 2);
  EXPECT_TRUE(j.contains("nil"));
  EXPECT_TRUE(j.contains("-3"));
  EXPECT_TRUE(j.contains("1"));
  EXPECT_TRUE(j.contains("0.5"));
  EXPECT_TRUE(j.contains("0.1"));  // shortest as a 32-bit float, not its widened digits
  EXPECT_EQ(j["[104, 255]"], 1);  // the binary key came later and replaced the bad string
  EXPECT_TRUE(j.contains("[\"a\\\"b\", 1]"));
  EXPECT_TRUE(j.contains("{\"k\": false}"));
  EXPECT_TRUE(j.contains("[5, [1]]"));
}

TEST(Codec, RoundTripKeepsKinds) {
  Mp v(Array{Mp(Nil{}), Mp(true), Mp(uint64_t{300}), Mp(NegInt{-70000}), Mp(1.5f), Mp(2.5), Mp::str("é"),
             Mp(Bin{std::string("\0\1", 2)}), Mp(Ext{-3, "xy"}),
             Mp(Map{{Mp(uint64_t{1}), Mp::str("a")}, {Mp(uint64_t{1}), Mp::str("b")}})});
  auto back = rpc::codec::decode_one(rpc::codec::encode(v));
  ASSERT_TRUE(std::holds_alternative<Mp>(back)) << std::get<std::string>(back);
  EXPECT_EQ(std::get<Mp>(back), v);
}

// Floats keep their float forms whatever their value, so that an application
// reading a float member gets one and -0.0 keeps its sign; integers take
// their shortest integer form.
TEST(Codec, FloatsAndIntegersKeepTheirWireForms) {
  using Bytes = std::vector<unsigned char>;
  struct Case {
    const char* name;
    Mp value;
    Bytes want;
  } cases[] = {
      {"1.0", Mp(1.0), {0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
      {"-0.0", Mp(-0.0), {0xcb, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"0.5", Mp(0.5), {0xcb, 0x3f, 0xe0, 0, 0, 0, 0, 0, 0}},
      {"2^53", Mp(9007199254740992.0), {0xcb, 0x43, 0x40, 0, 0, 0, 0, 0, 0}},
      {"2^64", Mp(18446744073709551616.0), {0xcb, 0x43, 0xf0, 0, 0, 0, 0, 0, 0}},
      {"1e300", Mp(1e300), {0xcb, 0x7e, 0x37, 0xe4, 0x3c, 0x88, 0x00, 0x75, 0x9c}},
      {"32-bit 0.5", Mp(0.5f), {0xca, 0x3f, 0x00, 0x00, 0x00}},
      {"32-bit 2.0", Mp(2.0f), {0xca, 0x40, 0x00, 0x00, 0x00}},
      {"-0.0 in 32 bits", Mp(-0.0f), {0xca, 0x80, 0x00, 0x00, 0x00}},
      {"1", Mp(uint64_t{1}), {0x01}},
      {"-4", Mp(NegInt{-4}), {0xfc}},
      {"2^64 - 1", Mp(uint64_t{18446744073709551615ull}), {0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    std::string bytes = rpc::codec::encode(c.value);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), c.want) << c.name;
    // Read back it is the same kind and value (the sign of zero included).
    auto back = rpc::codec::decode_one(bytes);
    ASSERT_TRUE(std::holds_alternative<Mp>(back)) << c.name;
    EXPECT_EQ(std::get<Mp>(back), c.value) << c.name;
    const Mp& got = std::get<Mp>(back);
    if (auto d = std::get_if<double>(&got.v)) {
      EXPECT_EQ(std::signbit(*d), c.name[0] == '-') << c.name;
    }
    if (auto f = std::get_if<float>(&got.v)) {
      EXPECT_EQ(std::signbit(*f), c.name[0] == '-') << c.name;
    }
  }
  // A JSON float that holds a whole number goes out as a float, a JSON integer as an integer.
  std::string sent = rpc::codec::encode(util::to_mp(Json::parse(R"({"a": 1.0, "b": -0.0, "h": [2.0, 0.0], "i": 2})")));
  std::string want = rpc::codec::encode(Mp(Map{{Mp::str("a"), Mp(1.0)},
                                                {Mp::str("b"), Mp(-0.0)},
                                                {Mp::str("h"), Mp(Array{Mp(2.0), Mp(0.0)})},
                                                {Mp::str("i"), Mp(uint64_t{2})}}));
  EXPECT_EQ(sent, want);
  EXPECT_EQ(sent.find('\xcb'), 3u);
}

TEST(Codec, ArrayWrittenElementByElementEncodesLikeTheArray) {
  // Counts on both sides of each array header size, and an array inside a message.
  for (std::size_t count : {0u, 1u, 15u, 16u, 65535u, 65536u}) {
    rpc::codec::ArrayWriter writer;
    Array plain;
    for (std::size_t i = 0; i < count; ++i) {
      Mp item(Array{Mp::str("pin"), Mp(uint64_t{i})});
      writer.push(item);
      plain.push_back(std::move(item));
    }
    EXPECT_EQ(writer.size(), count);
    Mp written = std::move(writer).finish();
    EXPECT_EQ(rpc::codec::encode(written), rpc::codec::encode(Mp(plain))) << count;
    Map message = {{Mp::str("add"), std::move(written)}, {Mp::str("n"), Mp(uint64_t{count})}};
    Map plain_message = {{Mp::str("add"), Mp(std::move(plain))}, {Mp::str("n"), Mp(uint64_t{count})}};
    EXPECT_EQ(rpc::codec::encode(Mp(message)), rpc::codec::encode(Mp(plain_message))) << count;
    // Read back as JSON (as an error text or a log would show it), it is the array.
    EXPECT_EQ(util::to_json(Mp(message)), util::to_json(Mp(plain_message))) << count;
  }
}

TEST(Codec, StreamsBackToBackValues) {
  std::string bytes = rpc::codec::encode(Mp(uint64_t{1})) + rpc::codec::encode(Mp::str("two"));
  rpc::codec::Decoder d;
  Mp out;
  d.feed(bytes.data(), 2);  // the first value and one byte of the second
  ASSERT_EQ(d.next(out), rpc::codec::Decoder::Status::Value);
  EXPECT_EQ(out, Mp(uint64_t{1}));
  EXPECT_EQ(d.next(out), rpc::codec::Decoder::Status::NeedMore);
  d.feed(bytes.data() + 2, bytes.size() - 2);
  ASSERT_EQ(d.next(out), rpc::codec::Decoder::Status::Value);
  EXPECT_EQ(out, Mp::str("two"));
  EXPECT_EQ(d.next(out), rpc::codec::Decoder::Status::NeedMore);
}

TEST(Codec, NestingLimit) {
  // The outermost value is level 1; the innermost value, empty array or nil, is at level `levels`.
  auto nested = [](int levels, char innermost) {
    std::string b(static_cast<std::size_t>(levels - 1), '\x91');  // arrays of one element
    b += innermost;
    return b;
  };
  for (char innermost : {'\x90', '\xc0'}) {
    EXPECT_TRUE(std::holds_alternative<Mp>(rpc::codec::decode_one(nested(1024, innermost))));
    auto deep = rpc::codec::decode_one(nested(1025, innermost));
    ASSERT_TRUE(std::holds_alternative<std::string>(deep));
    EXPECT_EQ(std::get<std::string>(deep), "nesting deeper than 1024 levels");
  }
}

TEST(Codec, HostileLengthPrefixAllocatesNothingUpFront) {
  // An array header that claims four billion elements, then nothing.
  std::string b = "\xdd\xff\xff\xff\xff";
  auto r = rpc::codec::decode_one(b);
  EXPECT_TRUE(std::holds_alternative<std::string>(r));
}
