/*
 * Fixes the behaviour of the JSON layer: string escaping and layout on the way out, and parsing,
 * binding to a struct and depth limits on the way in. decode parses a text and fills a Record
 * through a field table, so the JsonReader tests see both steps as one result. Many JsonParse
 * texts go through parseExactlyOne and also through parseFirstValue fed by OneByteAtATime, because
 * a token split between reads must give the same outcome. The JsonValue tests also build nesting
 * by hand, past the depth at which the parsers refuse.
 */
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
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
  // The writer places commas, line breaks and indents from the nesting of begin and end calls; an
  // array closed with nothing in it stays on one line as [].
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

// title has no state for absence, while authors does: nullopt after null or no member at all, an
// empty vector after [].
struct Record {
  std::string title;
  std::optional<std::vector<std::string>> authors;
};

// Each row ties a key to the name used in error messages and to the function that checks the
// value's kind and stores it. For {"title":5} the second column supplies the "Record.title" in the
// message.
constexpr std::array<Field<Record>, 2> kRecordFields{{
    {"title", "Record.title", &bindText<&Record::title>},
    {"authors", "Record.authors", &bindTextList<&Record::authors>},
}};

Result<Record> decode(std::string_view text) {
  TRY_ASSIGN(auto value, parseExactlyOne(text));
  Record record;
  TRY(readRecord(value, record, "Record", kRecordFields));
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

  // A bare null is accepted as a record with nothing set, where a top-level array or string is an
  // error.
  record = decode("null");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->title, "");
  record = decode(R"({"authors":[]})");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->authors, std::vector<std::string>{});
}

// Members apply in document order, whatever the letter case of their keys.
TEST(JsonReader, TheLastMatchingMemberDecides) {
  struct Case {
    const char* text;
    const char* title;
  };
  const Case cases[] = {
      {R"({"title":"a","Title":"b","title":"c"})", "c"},
      {R"({"Title":"a","title":"b","TITLE":"c"})", "c"},
      {R"({"title":"a","title":"b"})", "b"},
      {R"({"title":"a","title":null})", "a"},
      {R"({"title":"a","TITLE":null})", "a"},
      {R"({"TITLE":"a","title":null})", "a"},
      {R"({"t\u0130tle":"dotted","title":"plain"})", "plain"},
  };
  for (const auto& c : cases) {
    auto record = decode(c.text);
    ASSERT_TRUE(record.ok()) << c.text << ": " << record.error().message();
    EXPECT_EQ(record->title, c.title) << c.text;
  }
  // Null treats the two fields differently: above it left an earlier title standing, here it
  // clears an earlier list.
  for (const char* text :
       {R"({"authors":["x"],"authors":null})", R"({"authors":["x"],"Authors":null})"}) {
    auto record = decode(text);
    ASSERT_TRUE(record.ok()) << text;
    EXPECT_FALSE(record->authors.has_value()) << text;
  }
  auto record = decode(R"({"authors":null,"AUTHORS":["y"]})");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->authors, std::vector<std::string>{"y"});
  // Keys match by simple case folding: the long s folds to s, capital I with dot only to itself.
  record = decode("{\"author\xC5\xBF\":[\"z\"],\"t\xC4\xB0tle\":\"dotted\"}");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->authors, std::vector<std::string>{"z"});
  EXPECT_EQ(record->title, "");
}

TEST(JsonReader, AWrongKindFailsWhereverItStands) {
  // Each matching member is checked as it is met, so a later good value or null does not make up
  // for an earlier wrong kind.
  for (const char* text : {R"({"title":1,"title":"x"})", R"({"Title":1,"title":"x"})",
                           R"({"title":"x","TITLE":[]})", R"({"authors":[1],"authors":null})"}) {
    EXPECT_FALSE(decode(text).ok()) << text;
  }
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
  // The literal is split because a hex escape takes as many hex digits as follow, and b is one.
  auto record = decode(
      "{\"title\":\"a\xFF"
      "b\"}");
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->title,
            "a\xEF\xBF\xBD"
            "b");
}

// Hands `text` over one byte at a time.
struct OneByteAtATime {
  std::string_view text;
  // Counts the bytes given out, which lets a test see how far a parser read.
  std::size_t handed = 0;
  Result<std::size_t> operator()(char* buffer, std::size_t) {
    if (handed == text.size()) {
      return std::size_t{0};
    }
    buffer[0] = text[handed++];
    return std::size_t{1};
  }
};

// The text of a one-string array through both parsers, the streaming one fed a byte at a time.
std::vector<Result<std::string>> readStrings(std::string_view text) {
  // Reduces a parse to the first string in its array. A wrong shape becomes an error as well, so
  // callers can test ok() alone.
  const auto text0 = [](Result<Value> value) -> Result<std::string> {
    TRY_ASSIGN(const Value v, std::move(value));
    if (!v.isArray() || v.array().empty() || !v.array()[0].isString()) {
      return Error("not an array with a string");
    }
    return v.array()[0].string();
  };
  OneByteAtATime oneByte{text};
  return {text0(parseExactlyOne(text)), text0(parseFirstValue(text)),
          text0(parseFirstValue(std::ref(oneByte)))};
}

TEST(JsonParse, LoneSurrogateEscapesReadAsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string decoded;
  };
  const Case cases[] = {
      {R"(["\ud800"])", r},
      {R"(["\udc00 start"])", r + " start"},
      {R"(["middle \uD83D here"])", "middle " + r + " here"},
      {R"(["end \ud83d"])", "end " + r},
      {R"(["\ude00\ud83d"])", r + r},                         // low before high: no pair
      {R"(["\ud83d\ud83d\ude00"])", r + "\xF0\x9F\x98\x80"},  // the second high has its pair
      {R"(["\ud83d\u0041"])", r + "A"},
      {R"(["\ud83d\n"])", r + "\n"},
      {R"(["\ud83d\\ude00"])", r + "\\ude00"},
      {R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},  // a pair stays one character
      {R"(["\\ud800"])", "\\ud800"},                // an escaped backslash, no escape
      {R"(["\\\ud800"])", "\\" + r},
  };
  for (const auto& c : cases) {
    for (const auto& read : readStrings(c.text)) {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().message();
      EXPECT_EQ(*read, c.decoded) << c.text;
    }
  }
  // In a key, and in a member nobody reads.
  auto value = parseExactlyOne(R"({"k\udbff":1,"unread":"\udfff"})");
  ASSERT_TRUE(value.ok()) << value.error().message();
  EXPECT_NE(value->find("k" + r), nullptr);
}

TEST(JsonParse, EverythingElseAboutEscapesStaysInvalid) {
  // Leniency covers only well-formed escapes for half a pair: too few digits, non-hex digits, an
  // unknown letter or an escape outside a string still fail, also right after a valid high half.
  for (const char* text : {R"(["\ud800)", R"(["\ud80"])", R"(["\uzzzz"])", R"(["\ud800\u12"])",
                           R"(["\x"])", R"([\ud800])"}) {
    for (const auto& read : readStrings(text)) {
      EXPECT_FALSE(read.ok()) << text;
    }
  }
  // Error offsets count the bytes of the document as written.
  EXPECT_EQ(parseExactlyOne(R"(["\ud800",])").error().message(),
            parseExactlyOne(R"(["\u0041",])").error().message());
}

TEST(JsonParse, AReadFailureAfterTheWholeValueDoesNotCount) {
  // The value ends with an escape, which waits for the bytes after it; none arrive.
  for (std::string_view text : {R"(["\u00e9"])", R"(["\ud83d"])", R"(["\\"])"}) {
    bool handed = false;
    // The first call hands over the whole text, and the next one fails. A parser that needs one
    // more byte to settle the last escape must thus keep the finished value and drop the error.
    auto thenFail = [&](char* buffer, std::size_t capacity) -> Result<std::size_t> {
      if (handed) {
        return Error("connection reset");
      }
      handed = true;
      std::copy_n(text.data(), std::min(capacity, text.size()), buffer);
      return text.size();
    };
    EXPECT_TRUE(parseFirstValue(thenFail).ok()) << text;
  }
  bool handed = false;
  // Here the array is still open when the read fails, so the reader's own error comes back instead
  // of a complaint about the end of input.
  auto cutShort = [&](char* buffer, std::size_t) -> Result<std::size_t> {
    if (handed) {
      return Error("connection reset");
    }
    handed = true;
    buffer[0] = '[';
    return std::size_t{1};
  };
  EXPECT_EQ(parseFirstValue(cutShort).error().message(), "connection reset");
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
  ASSERT_NE(value->find("a"), nullptr);
  EXPECT_EQ(value->find("a")->kindName(), "number");
  EXPECT_TRUE(parseFirstValue("42").ok());
  EXPECT_FALSE(parseFirstValue("").ok());
  EXPECT_FALSE(parseFirstValue("{\"a\":").ok());

  // The reader hands over one byte at a time and is never asked for more once the value ends.
  std::string_view text = R"([1, 2] unread)";
  OneByteAtATime oneByte{text};
  // std::ref keeps the count in this object; a copy would do its own counting. The expected count
  // is 6 of the 13 bytes.
  ASSERT_TRUE(parseFirstValue(std::ref(oneByte)).ok());
  EXPECT_EQ(oneByte.handed, std::string_view("[1, 2]").size());
}

TEST(JsonParse, DecimalsReadAsTheNearestDouble) {
  // Boost.JSON's own conversion gives 0.001125 for the first; every read here is exact.
  for (const char* text : {"0.0011250000000000001", "0.000245", "-2.5e-7", "1E3",
                           "123456789.987654321", "18446744073709551616", "0.1"}) {
    // The comparison with strtod is exact, with no tolerance. 18446744073709551616 is 2^64, one
    // more than an unsigned 64-bit integer holds, so it too has to come back as a double.
    const double expected = std::strtod(text, nullptr);
    auto whole = parseExactlyOne(text);
    ASSERT_TRUE(whole.ok()) << text;
    EXPECT_EQ(whole->toBoost().as_double(), expected) << text;
    // Handed over byte by byte, the number arrives in pieces.
    std::string inArray = std::string("[") + text + "]";
    OneByteAtATime oneByte{inArray};
    auto pieces = parseFirstValue(std::ref(oneByte));
    ASSERT_TRUE(pieces.ok()) << text;
    EXPECT_EQ(pieces->toBoost().as_array().at(0).as_double(), expected) << text;
  }
  // Shows that the first text and 0.001125 are different doubles, so the loop would notice the
  // loss of its last digits.
  EXPECT_NE(std::strtod("0.0011250000000000001", nullptr), 0.001125);
  EXPECT_EQ(parseExactlyOne("[12, 3.5, -7]")->toBoost(), boost::json::parse("[12, 3.5, -7]"));
}

TEST(JsonParse, MinusZeroKeepsItsSignWrittenEitherWay) {
  // An integer has no negative zero, so even the plain -0 must become a double to keep its sign,
  // while 0 and -7 below stay int64.
  for (const char* text : {"-0", "-0.0", "-0e3"}) {
    auto whole = parseExactlyOne(text);
    ASSERT_TRUE(whole.ok()) << text;
    EXPECT_TRUE(whole->toBoost().is_double()) << text;
    EXPECT_TRUE(std::signbit(whole->toBoost().as_double())) << text;
    std::string inArray = std::string("[") + text + "]";
    OneByteAtATime oneByte{inArray};
    auto pieces = parseFirstValue(std::ref(oneByte));
    ASSERT_TRUE(pieces.ok()) << text;
    EXPECT_TRUE(std::signbit(pieces->toBoost().as_array().at(0).to_number<double>())) << text;
  }
  EXPECT_TRUE(parseExactlyOne("0")->toBoost().is_int64());
  EXPECT_EQ(parseExactlyOne("-7")->toBoost().as_int64(), -7);
}

// Where the 513th level opens in `nested(depth)`.
std::size_t tooDeepAt(const std::string& text) {
  // After the loop, at stands one past the bracket that opens level 512, and the search then skips
  // key text to the next opener. For a run of [ that is offset 512; in nested() two levels take
  // six bytes, giving 256 * 6 = 1536. The text must open more than kMaxDepth levels and hold no
  // brackets inside strings.
  std::size_t at = 0;
  for (int level = 0; level < kMaxDepth; ++at) {
    level += text[at] == '[' || text[at] == '{';
  }
  return text.find_first_of("[{", at);
}

// Arrays and objects, alternating, `depth` levels deep around a null.
std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) {
    text += i % 2 == 0 ? "[" : R"({"k":)";
  }
  text += "null";
  // Closes from the inside out, so the index has to run backwards for its parity to pick the
  // bracket that matches. nested(2) is [{"k":null}].
  for (int i = depth - 1; i >= 0; --i) {
    text += i % 2 == 0 ? "]" : "}";
  }
  return text;
}

TEST(JsonParse, FiveHundredTwelveLevelsReadAndOneMoreIsRefusedByEveryReader) {
  const std::string deepest = nested(kMaxDepth);
  EXPECT_TRUE(parseExactlyOne(deepest).ok());
  EXPECT_TRUE(parseFirstValue(deepest).ok());
  // The last text never closes its arrays, so the depth error has to come before the one for a
  // missing end.
  for (const std::string& text :
       {nested(kMaxDepth + 1), nested(100'000), std::string(100'000, '[')}) {
    const std::string refused =
        fmt::format("nested deeper than 512 levels at offset {}", tooDeepAt(text));
    EXPECT_EQ(parseExactlyOne(text).error().message(), refused);
    OneByteAtATime oneByte{text};
    EXPECT_EQ(parseFirstValue(std::ref(oneByte)).error().message(), refused);
  }
}

TEST(JsonValue, WritesTheTextBoostJsonWritesWithoutRecursion) {
  for (const char* text : {R"({"b":1,"a":[true,null,"x\n\u0001"],"b":{"c":-0.5e3}})", "[]", "{}",
                           R"("\u00e9\"")", "18446744073709551615", R"([[],{},[{"k":[1,2]}]])"}) {
    auto value = parseExactlyOne(text);
    ASSERT_TRUE(value.ok()) << text;
    EXPECT_EQ(value->toJson(), boost::json::serialize(value->toBoost())) << text;
  }
  // A default Value is null and becomes the core; each turn wraps it once more by move. Values
  // built this way are not held to the parsers' limit of 512.
  Value value;
  for (int i = 0; i < 100'000; ++i) {
    Value::Array wrapper;
    wrapper.push_back(std::move(value));
    value = Value(std::move(wrapper));
  }
  EXPECT_EQ(value.toJson(), std::string(100'000, '[') + "null" + std::string(100'000, ']'));
}

TEST(JsonValue, AValueBuiltDeeperThanAnyDocumentIsFreedWithoutRecursion) {
  // Far deeper than a stack holds frames for; freeing it recursively would overflow.
  Value value;
  // Odd turns add an object around the array, which makes 1.5 million levels and takes the cleanup
  // through both kinds of container.
  for (int i = 0; i < 1'000'000; ++i) {
    Value::Array wrapper;
    wrapper.push_back(std::move(value));
    if (i % 2 == 0) {
      value = Value(std::move(wrapper));
    } else {
      Value::Object object;
      object.push_back({"k", Value(std::move(wrapper))});
      value = Value(std::move(object));
    }
  }
  // The last turn is odd, so this is an object. The real test is that the function returns, since
  // value is freed at its closing brace.
  EXPECT_TRUE(value.isObject() || value.isArray());
}

}  // namespace
}  // namespace quorlane::json
