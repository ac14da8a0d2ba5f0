/*
 * Checks the JSON helpers. AppendJsonEscaped adds an escaped copy of a string to an output buffer.
 * JsonWriter builds a document through chained calls, and str() returns the result. Both tests
 * compare exact text, so they fix the escaping rules and where commas and colons go.
 */
#include "util/json_writer.hpp"

#include <gtest/gtest.h>

TEST(JsonWriter, EscapesLikeTheSystemDoes) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"<a href=\"x\">&</a>", "\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e"},
      {"back\\slash", "back\\\\slash"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x01\x1f\x7f", "\\u0001\\u001f\x7f"},
      {"line\u2028para\u2029", "line\\u2028para\\u2029"},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      {"bad \xff\xfe end", "bad \\ufffd\\ufffd end"},
      {"overlong \xc0\xaf", "overlong \\ufffd\\ufffd"},
      {"truncated \xe2\x82", "truncated \\ufffd\\ufffd"},
      {"surrogate \xed\xa0\x80", "surrogate \\ufffd\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) {
    std::string out;
    util::AppendJsonEscaped(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriter, KeepsWrittenOrderAndSeparators) {
  util::JsonWriter w;
  w.BeginObject()
      .Field("z", "last-declared-first")
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .Null()
      .EndArray()
      .Field("a", true)
      .Key("n")
      .Double(1.5)
      .Key("empty")
      .BeginArray()
      .EndArray()
      .EndObject();
  // Keys come out in call order, not sorted. Empty nested objects and arrays placed after a comma
  // get no stray separator.
  EXPECT_EQ(w.str(), R"({"z":"last-declared-first","list":[1,{},null],"a":true,"n":1.5,"empty":[]})");
}
