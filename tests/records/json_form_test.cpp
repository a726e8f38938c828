/*
 * Tests the JSON text writer: how doubles are formatted, how strings are escaped, and the compact
 * and pretty layouts for the insertion-ordered and key-sorted JSON kinds. It also tests the field
 * readers, which turn JSON values into typed results or refusal messages.
 */
#include "records/json_form.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace kavro::records;

TEST(NumberForm, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {1.0, "1.0"},
      {0.5, "0.5"},
      {1e-7, "1e-7"},
      {0.00001, "0.00001"},
      {0.0000099, "9.9e-6"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123.456, "123.456"},
      {0.95, "0.95"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {-1.25e-10, "-1.25e-10"},
      {nan, "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  // Whole doubles keep ".0"; plain decimals are used from 1e-5 up to below 1e16, and exponent form
  // outside that range, with no "+" and no padded exponent: 0.0000099 gives 9.9e-6. Digits are the
  // shortest that read back, as 1/3 shows with 16 places, and non-finite values become null.
  for (const auto& c : cases) {
    EXPECT_EQ(format_number(c.v), c.text) << c.text;
    // Every finite form reads back as the same value.
    if (std::isfinite(c.v)) {
      EXPECT_EQ(std::strtod(format_number(c.v).c_str(), nullptr), c.v) << c.text;
    }
  }
}

TEST(JsonWriter, TextEscapesAndInvalidUtf8) {
  OrderedJson o = OrderedJson::object();
  o["a"] = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f") + "\xE4\xB8\xAD";
  o["bad"] = std::string("x\xFFy");
  EXPECT_EQ(dump_compact(o),
            "{\"a\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\xE4\xB8\xAD\","
            "\"bad\":\"x\xEF\xBF\xBDy\"}");
}

TEST(JsonWriter, PrettyAndCompactLayout) {
  OrderedJson o = OrderedJson::object();
  o["z"] = 1;
  o["list"] = OrderedJson::array({1.0, OrderedJson::object(), OrderedJson::array()});
  o["inner"] = OrderedJson::object({{"k", nullptr}});
  // The integer 1 keeps its integer form, while the double 1.0 keeps ".0".
  EXPECT_EQ(dump_compact(o), "{\"z\":1,\"list\":[1.0,{},[]],\"inner\":{\"k\":null}}");
  // The pretty form indents by two spaces, puts ": " after keys, writes empty containers inline
  // and ends without a newline.
  EXPECT_EQ(dump_pretty(o),
            "{\n  \"z\": 1,\n  \"list\": [\n    1.0,\n    {},\n    []\n  ],\n"
            "  \"inner\": {\n    \"k\": null\n  }\n}");
  // The sorted kind writes its keys in byte order whatever order they were put in.
  Json s = Json::object();
  s["b"] = -3;
  s["B"] = 1e-7;
  s["a"] = true;
  // Byte order puts "B" (0x42) before "a" and "b".
  EXPECT_EQ(dump_compact(s), "{\"B\":1e-7,\"a\":true,\"b\":-3}");
  EXPECT_EQ(dump_pretty(Json::array()), "[]");
}

TEST(FieldReaders, Conversions) {
  EXPECT_EQ(read_i64(Json::parse("-5")).value(), -5);
  EXPECT_EQ(read_i64(Json::parse("9223372036854775807")).value(),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(read_i64(Json::parse("-9223372036854775808")).value(),
            std::numeric_limits<std::int64_t>::min());
  // 2^63 is one past the i64 maximum, so it is refused as a value and not as a type.
  EXPECT_EQ(read_i64(Json::parse("9223372036854775808")).error(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_i64(Json::parse("1.0")).error(),
            "invalid type: floating point `1.0`, expected i64");
  // An exponent literal counts as a float even when it is whole, and the message prints it in
  // format_number style.
  EXPECT_EQ(read_i64(Json::parse("1e2")).error(),
            "invalid type: floating point `100.0`, expected i64");
  EXPECT_EQ(read_i64(Json::parse("\"3\"")).error(), "invalid type: string \"3\", expected i64");
  // An integer is accepted where a double is wanted.
  EXPECT_EQ(read_f64(Json::parse("1")).value(), 1.0);
  EXPECT_EQ(read_f64(Json::parse("null")).error(), "invalid type: null, expected f64");
  EXPECT_EQ(read_text(Json::parse("null")).error(), "invalid type: null, expected a string");
  EXPECT_EQ(read_bool(Json::parse("null")).error(), "invalid type: null, expected a boolean");
  EXPECT_FALSE(read_optional_text(Json::parse("null")).value().has_value());
  EXPECT_EQ(read_optional_text(Json::parse("0")).error(),
            "invalid type: integer `0`, expected a string");
  EXPECT_EQ(read_i64_list(Json::parse("{}")).error(), "invalid type: map, expected a sequence");
}
