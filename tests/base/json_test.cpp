#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorlane::json {
namespace {

std::string encoded(std::string_view text) {
  std::string out;
  appendString(out, text);
  return out;
}

TEST(JsonString, EscapesExactlyTheSystemsSet) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain /slash", R"("plain /slash")"},
      {"\" \\", R"("\" \\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a> & b", R"("\u003ca\u003e \u0026 b")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA6",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA6\""},
      {"bad \xFF byte", R"("bad \ufffd byte")"},
      {"cut \xE2\x80", R"("cut \ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"overlong \xC0\xAF", R"("overlong \ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(c.input), c.expected) << c.input;
  }
}

TEST(JsonWriter, IndentedLayoutPutsEachMemberOnItsOwnLine) {
  Writer w(Layout::indented);
  w.beginObject().key("list").beginArray();
  w.beginObject().member("a", "1").member("b", "2").endObject();
  w.endArray();
  w.key("empty").beginArray().endArray();
  w.key("none").null();
  w.endObject();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"a\": \"1\",\n"
            "      \"b\": \"2\"\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"none\": null\n"
            "}");
}

TEST(JsonWriter, CompactLayoutHasNoWhiteSpace) {
  Writer w;
  w.beginArray().beginObject().member("t", "x").key("l").beginArray().string("a").endArray();
  w.endObject().beginArray().endArray().integer(-3).endArray();
  EXPECT_EQ(w.text(), R"([{"t":"x","l":["a"]},[],-3])");
}

struct Record {
  std::string title;
  std::optional<std::vector<std::string>> authors;
};

Status readRecord(const boost::json::value& value, Record& out) {
  static constexpr std::array<std::string_view, 2> keys = {"title", "authors"};
  return readObject(value, "Record", keys, [&](std::size_t index, const auto& member) {
    return index == 0 ? readText(member, out.title, "Record.title")
                      : readTextList(member, out.authors, "Record.authors");
  });
}

Result<Record> decode(std::string_view text) {
  TRY_ASSIGN(auto value, parseExactlyOne(text));
  Record record;
  TRY(readRecord(value, record));
  return record;
}

TEST(JsonReader, MatchesKeysExactlyThenWithoutCase) {
  auto record = decode(R"({"TITLE":"upper","extra":1,"Authors":["a","b"]})");
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->title, "upper");
  EXPECT_EQ(record->authors, (std::vector<std::string>{"a", "b"}));

  record = decode(R"({"Title":"folded","title":"exact"})");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->title, "exact");
}

TEST(JsonReader, LaterDuplicateWinsAndNullLeavesFieldsEmpty) {
  auto record = decode(R"({"title":"first","title":"second","authors":null})");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->title, "second");
  EXPECT_FALSE(record->authors.has_value());

  record = decode("null");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->title, "");
  record = decode(R"({"authors":[]})");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->authors, std::vector<std::string>{});
}

TEST(JsonReader, WrongKindsFailTheRead) {
  for (const char* text : {R"({"title":5})", R"({"title":{}})", R"({"authors":"x"})",
                           R"({"authors":[1]})", R"([1])", R"("text")"}) {
    auto record = decode(text);
    ASSERT_FALSE(record.ok()) << text;
    EXPECT_NE(record.error().message().find("cannot unmarshal"), std::string::npos);
  }
  EXPECT_EQ(decode(R"({"title":5})").error().message(),
            "cannot unmarshal number into Record.title of type string");
}

TEST(JsonReader, InvalidUtf8InStringsBecomesReplacementCharacter) {
  auto record = decode(
      "{\"title\":\"a\xFF"
      "b\"}");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->title,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(JsonParse, ExactlyOneValueRejectsEverythingElse) {
  EXPECT_TRUE(parseExactlyOne(" \t\r\n[1] \n").ok());
  EXPECT_EQ(parseExactlyOne("").error().message(), "unexpected end of JSON input");
  EXPECT_EQ(parseExactlyOne("  ").error().message(), "unexpected end of JSON input");
  EXPECT_FALSE(parseExactlyOne("[1] [2]").ok());
  EXPECT_FALSE(parseExactlyOne("[1] x").ok());
  EXPECT_FALSE(parseExactlyOne("[1,]").ok());
  EXPECT_FALSE(parseExactlyOne("{\"a\":1").ok());
}

TEST(JsonParse, FirstValueNeverLooksPastIt) {
  auto value = parseFirstValue(R"(  {"a":1} this is not JSON)");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->at("a").as_int64(), 1);
  EXPECT_TRUE(parseFirstValue("42").ok());
  EXPECT_FALSE(parseFirstValue("").ok());
  EXPECT_FALSE(parseFirstValue("{\"a\":").ok());

  // The reader hands over one byte at a time and is never asked for more once the value ends.
  std::string_view text = R"([1, 2] unread)";
  std::size_t handed = 0;
  auto oneByte = [&](char* buffer, std::size_t) -> Result<std::size_t> {
    if (handed == text.size()) {
      return std::size_t{0};
    }
    buffer[0] = text[handed++];
    return std::size_t{1};
  };
  ASSERT_TRUE(parseFirstValue(oneByte).ok());
  EXPECT_EQ(handed, std::string_view("[1, 2]").size());
}

}  // namespace
}  // namespace quorlane::json
