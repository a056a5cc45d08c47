#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
