#include "platform/errors.h"
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace platform {
namespace {

// Runs f and hands back the kind of the Error it throws. If f returns normally, ADD_FAILURE has
// already failed the test, so the Failure returned afterwards is a filler that cannot let a check
// pass unnoticed. An exception not derived from Error is not caught here and fails the test
// through gtest.
ErrorKind kindOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return ErrorKind::Failure;
}

JsonNode sample() {
  JsonNode inner = JsonNode::object();
  // "z" goes in before "a", so a writer that sorted names would not match the expected text.
  inner.set("z", JsonNode::integer(-1));
  inner.set("a", JsonNode::array());
  JsonNode list = JsonNode::array();
  list.append(JsonNode::integer(1));
  list.append(JsonNode::object());
  list.append(JsonNode::text("x"));
  JsonNode root = JsonNode::object();
  root.set("id", JsonNode::integer(4000000000));
  root.set("inner", inner);
  root.set("list", list);
  root.set("f", JsonNode::number(2.5));
  root.set("yes", JsonNode::boolean(true));
  root.set("no", JsonNode::boolean(false));
  root.set("nothing", JsonNode::null());
  return root;
}

TEST(JsonWriter, IndentedFormByteForByte) {
  // The layout is exact: CRLF between lines, two spaces a level, no line break at the end, and
  // empty containers kept on one line.
  const std::string expected =
      "{\r\n"
      "  \"id\": 4000000000,\r\n"
      "  \"inner\": {\r\n"
      "    \"z\": -1,\r\n"
      "    \"a\": []\r\n"
      "  },\r\n"
      "  \"list\": [\r\n"
      "    1,\r\n"
      "    {},\r\n"
      "    \"x\"\r\n"
      "  ],\r\n"
      "  \"f\": 2.5,\r\n"
      "  \"yes\": true,\r\n"
      "  \"no\": false,\r\n"
      "  \"nothing\": null\r\n"
      "}";
  EXPECT_EQ(sample().toIndented(), expected);
  EXPECT_EQ(sample().toCompact(),
            "{\"id\":4000000000,\"inner\":{\"z\":-1,\"a\":[]},\"list\":[1,{},\"x\"],\"f\":2.5,"
            "\"yes\":true,\"no\":false,\"nothing\":null}");
  EXPECT_EQ(JsonNode::object().toIndented(), "{}");
  EXPECT_EQ(JsonNode::array().toIndented(), "[]");
}

TEST(JsonWriter, EscapesExactlyTheListedCharacters) {
  struct Case { std::string in, out; };
  // The control-character case passes its length, 3, because a string built from the bare literal
  // would stop at the leading NUL. Some literals are split because b, e and f are hex digits and
  // would be taken into the \x escape before them. U+2028 and U+2029 are escaped, while their
  // neighbour U+2027 and the DEL character stay raw.
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC2\x85", R"("\u0085")"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"/ \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA7", "\"/ \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA7\""},
      {"a\"b\\c\nd\x01" "e\xC2\x85" "f", R"("a\"b\\c\nd\u0001e\u0085f")"},  // escapes between runs
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonNode::text(c.in).toIndented(), c.out);
    EXPECT_EQ(JsonNode::text(c.in).toCompact(), c.out);
    JsonNode named = JsonNode::object();
    named.set(c.in, JsonNode::null());
    EXPECT_EQ(named.toCompact(), "{" + c.out + ":null}");
    EXPECT_EQ(JsonNode::parse(c.out).asText(), c.in);
  }
}

// Unpaired surrogates come in WTF-8 from the host (text.h); written as escapes they keep the
// signed text valid JSON.
TEST(JsonWriter, EscapesAnUnpairedSurrogateInLowercase) {
  struct Case { std::string in, out; };
  // The bytes ED A0 BD carry the bits D, 20 and 3D, which join to U+D83D, inside the surrogate
  // range D800 to DFFF. In the third case a low half comes before a high half; that order makes no
  // pair, so each is escaped by itself.
  const Case cases[] = {
      {"x\xED\xA0\xBDy", R"("x\ud83dy")"},
      {"\xED\xBF\xBF", R"("\udfff")"},
      {"\xED\xB0\x80\xED\xA0\x80", R"("\udc00\ud800")"},
      {"\xED\x9F\xBF", "\"\xED\x9F\xBF\""},  // U+D7FF is no surrogate
      {"\xED\xA0", "\"\xED\xA0\""},          // cut short: bytes as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonNode::text(c.in).toIndented(), c.out);
    JsonNode named = JsonNode::object();
    named.set(c.in, JsonNode::null());
    EXPECT_EQ(named.toCompact(), "{" + c.out + ":null}");
  }
  // A pair written as two halves reads back as the pair.
  EXPECT_EQ(JsonNode::parse(JsonNode::text("\xED\xA0\xBD\xED\xB8\x80").toCompact()).asText(), "\xF0\x9F\x98\x80");
}

TEST(JsonWriter, NumbersKeepTheirKind) {
  struct Case { JsonNode node; std::string text; };
  // A whole-valued double is written with ".0", since a plain "1" would read back as an integer
  // and lose its kind. INT64_MIN is an edge for the reader: its digits without the sign,
  // 9223372036854775808, do not fit in int64.
  const Case cases[] = {
      {JsonNode::number(1.0), "1.0"},
      {JsonNode::number(-0.0), "-0.0"},
      {JsonNode::number(0.1), "0.1"},
      {JsonNode::number(1e21), "1e+21"},
      {JsonNode::number(1.5e-7), "1.5e-07"},
      {JsonNode::integer(INT64_MIN), "-9223372036854775808"},
      {JsonNode::integer(INT64_MAX), "9223372036854775807"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.node.toCompact(), c.text);
    EXPECT_EQ(JsonNode::parse(c.text), c.node) << c.text;
  }
  // JSON has no form for NaN, so number() refuses it when the node is made, before anything is
  // written.
  EXPECT_EQ(kindOf([] { JsonNode::number(std::nan("")); }), ErrorKind::InvalidArgument);
}

TEST(JsonReader, TellsNumberKindsApart) {
  const JsonNode v = JsonNode::parse(
      R"({"small": 5, "big": 4000000000, "neg": -2147483648, "f": 2.0, "huge": 18446744073709551615})");
  EXPECT_TRUE(v.find("small")->isInteger());
  EXPECT_TRUE(v.find("small")->fitsInt32());
  EXPECT_EQ(v.find("small")->asInt32(), 5);
  EXPECT_FALSE(v.find("big")->fitsInt32());
  EXPECT_EQ(v.find("big")->asInt64(), 4000000000);
  // The node is an integer but too wide for 32 bits, hence Overflow; a node of the wrong kind
  // gives InvalidCast instead.
  EXPECT_EQ(kindOf([&] { v.find("big")->asInt32(); }), ErrorKind::Overflow);
  EXPECT_EQ(v.find("neg")->asInt32(), INT32_MIN);
  EXPECT_TRUE(v.find("f")->isFloat());
  EXPECT_EQ(v.find("f")->asDouble(), 2.0);
  EXPECT_TRUE(v.find("huge")->isFloat());  // beyond int64
  // An integer may be read as a double, whereas asInt64 refuses the float 1.5 in
  // WrongKindIsAnInvalidCast.
  EXPECT_EQ(v.find("small")->asDouble(), 5.0);
}

TEST(JsonReader, RoundTripsKeepingMemberOrder) {
  const std::string text = sample().toIndented();
  EXPECT_EQ(JsonNode::parse(text), sample());
  EXPECT_EQ(JsonNode::parse(text).toIndented(), text);
  // This text does not come back byte for byte: the escape for U+00E9 is decoded on reading and
  // written as the raw bytes C3 A9.
  const std::string compact = R"({"b":1,"a":[true,null,{"y":"\u00e9","x":[]}],"c":-3.25})";
  EXPECT_EQ(JsonNode::parse(compact).toCompact(), "{\"b\":1,\"a\":[true,null,{\"y\":\"\xC3\xA9\",\"x\":[]}],\"c\":-3.25}");
}

TEST(JsonReader, RejectsMalformedText) {
  // The closing brackets added below balance these, so depth is the one reason for that text to be
  // refused.
  const std::string deep(JsonNode::kMaxDepth + 2, '[');
  for (const std::string& bad : {std::string(""), std::string("{"), std::string("{\"a\":}"),
                                 std::string("[1,]"), std::string("{} x"), std::string("nul"),
                                 std::string("\"\xFF\""), deep + std::string(JsonNode::kMaxDepth + 2, ']')}) {
    EXPECT_EQ(kindOf([&] { JsonNode::parse(bad); }), ErrorKind::Format) << bad.substr(0, 20);
  }
  EXPECT_NO_THROW(JsonNode::parse(std::string(100, '[') + std::string(100, ']')));
}

TEST(JsonReader, DepthLimitCountsEveryValue) {
  const auto nested = [](int arrays, const std::string& inner) {
    return std::string(arrays, '[') + inner + std::string(arrays, ']');
  };
  EXPECT_NO_THROW(JsonNode::parse(nested(JsonNode::kMaxDepth + 1, "")));  // innermost at depth 512
  // The arrays alone take depths 0 to 512. Anything inside the innermost one would sit at 513, so
  // even the scalar 1 is refused.
  EXPECT_EQ(kindOf([&] { JsonNode::parse(nested(JsonNode::kMaxDepth + 1, "1")); }), ErrorKind::Format);
  EXPECT_EQ(kindOf([&] { JsonNode::parse(nested(JsonNode::kMaxDepth + 1, "{}")); }), ErrorKind::Format);
  // Stops at the limit: megabytes of unclosed brackets are no more work than 513 of them.
  EXPECT_EQ(kindOf([] { JsonNode::parse(std::string(2 << 20, '[')); }), ErrorKind::Format);
  EXPECT_EQ(kindOf([] {
              std::string objects;
              for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
              JsonNode::parse(objects);
            }),
            ErrorKind::Format);
}

TEST(JsonReader, ARepeatedNameKeepsItsFirstPlaceAndLastValue) {
  std::string text = "{";
  for (int i = 0; i < 20; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // All three names exist already, so the count stays at 20: m3 goes from 3 to {"x":1} to [true]
  // at index 3, and m15 becomes "last" at index 15.
  text += R"("m3":{"x":1},"m15":"last","m3":[true]})";
  const JsonNode v = JsonNode::parse(text);
  ASSERT_EQ(v.members().size(), 20u);
  EXPECT_EQ(v.members()[3].first, "m3");
  EXPECT_EQ(*v.find("m3"), JsonNode::parse("[true]"));
  EXPECT_EQ(v.members()[15].second.asText(), "last");
  EXPECT_EQ(JsonNode::parse(R"({"a":1,"b":2,"a":3})").toCompact(), R"({"a":3,"b":2})");
}

// An answer with very many members: each look-up and set finds its member through the index, so
// this stays quick; a linear search would take minutes.
TEST(JsonReader, ManyMembersAreReadAndFoundInOrder) {
  constexpr int kMembers = 100000;
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  JsonNode v = JsonNode::parse(text);
  ASSERT_EQ(v.members().size(), static_cast<size_t>(kMembers));
  for (int i = 0; i < kMembers; ++i) {
    ASSERT_EQ(v.members()[i].first, "k" + std::to_string(i));
    const JsonNode* found = v.find("k" + std::to_string(i));
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(found->asInt64(), i);
  }
  EXPECT_EQ(v.find("k100000"), nullptr);
  // These 50000 sets replace existing members, so the count grows only by "added", to 100001, and
  // k4 is still at index 4 with its new value.
  for (int i = 0; i < kMembers; i += 2) v.set("k" + std::to_string(i), JsonNode::text("even"));
  v.set("added", JsonNode::null());
  EXPECT_EQ(v.members().size(), static_cast<size_t>(kMembers) + 1);
  EXPECT_EQ(v.members()[4].second.asText(), "even");
  EXPECT_EQ(v.members().back().first, "added");
  EXPECT_EQ(JsonNode::parse(v.toCompact()), v);
}


TEST(JsonNode, SetReplacesInPlaceAndAppendsOtherwise) {
  JsonNode o = JsonNode::object();
  o.set("a", JsonNode::integer(1));
  o.set("b", JsonNode::integer(2));
  o.set("a", JsonNode::text("again"));
  ASSERT_EQ(o.members().size(), 2u);
  EXPECT_EQ(o.members()[0].first, "a");
  EXPECT_EQ(o.members()[0].second.asText(), "again");
  EXPECT_EQ(o.find("missing"), nullptr);
}

// The index of a large object is the object's own: a copy finds its members, and what one of
// them adds or changes the other does not see.
TEST(JsonNode, CopiesOfALargeObjectAreIndependent) {
  JsonNode original = JsonNode::object();
  for (int i = 0; i < 40; ++i) original.set("n" + std::to_string(i), JsonNode::integer(i));
  JsonNode copy = original;
  copy.set("n7", JsonNode::text("changed"));
  copy.set("extra", JsonNode::null());
  EXPECT_EQ(original.find("n7")->asInt64(), 7);
  EXPECT_EQ(original.find("extra"), nullptr);
  EXPECT_EQ(copy.find("n7")->asText(), "changed");
  EXPECT_NE(copy.find("extra"), nullptr);
  // Assigning over an existing object is a separate path from the copy construction above, so all
  // the names are looked up again.
  JsonNode assigned = JsonNode::object();
  assigned = copy;
  for (int i = 0; i < 40; ++i) EXPECT_NE(assigned.find("n" + std::to_string(i)), nullptr);
  EXPECT_EQ(assigned, copy);
  EXPECT_NE(assigned, original);
}

// Texts and names up to 15 bytes are held in the node, longer ones on the heap: both sides of that
// line, and a NUL inside, survive every way a node is made, copied and moved.
TEST(JsonNode, TextsOfEveryLengthKeepTheirBytes) {
  for (const size_t length : {0, 1, 14, 15, 16, 17, 100, 70000}) {
    std::string text(length, 'a');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    if (length > 2) text[length / 2] = '\0';
    const JsonNode node = JsonNode::text(text);
    EXPECT_EQ(node.asText(), text) << length;
    JsonNode copy = node;
    JsonNode moved = std::move(copy);
    EXPECT_EQ(moved.asText(), text) << length;
    EXPECT_TRUE(copy.isNull()) << "a node moved from is null";
    EXPECT_EQ(JsonNode::parse(node.toCompact()), node) << length;

    JsonNode object = JsonNode::object();
    object.set(text, JsonNode::integer(static_cast<int64_t>(length)));
    object.set("other", JsonNode::text(text));
    const JsonNode read = JsonNode::parse(object.toCompact());
    ASSERT_EQ(read.members().size(), 2u);
    EXPECT_EQ(read.members()[0].first, text) << length;
    ASSERT_NE(read.find(text), nullptr) << length;
    EXPECT_EQ(read.find(text)->asInt64(), static_cast<int64_t>(length));
    EXPECT_EQ(read.find("other")->asText(), text);
    EXPECT_EQ(read, object);
  }
}

// Around the size from which an object keeps an index, whether it was built member by member or
// read (a read object is given its exact size when it closes).
TEST(JsonNode, ObjectsAroundTheIndexSizeFindEveryMember) {
  for (const int count : {0, 1, 4, 5, 8, 9, 10, 16, 17, 33}) {
    JsonNode built = JsonNode::object();
    for (int i = 0; i < count; ++i) built.set("member-" + std::to_string(i), JsonNode::integer(i));
    for (const JsonNode& object : {built, JsonNode::parse(built.toCompact())}) {
      ASSERT_EQ(object.members().size(), static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) {
        EXPECT_EQ(object.members()[i].first, "member-" + std::to_string(i));
        const JsonNode* found = object.find("member-" + std::to_string(i));
        ASSERT_NE(found, nullptr) << count << " members, " << i;
        EXPECT_EQ(found->asInt64(), i);
      }
      EXPECT_EQ(object.find("member-" + std::to_string(count)), nullptr) << count;
    }
    // A read object still grows: the member added lands last and is found.
    JsonNode read = JsonNode::parse(built.toCompact());
    read.set("added", JsonNode::boolean(true));
    EXPECT_EQ(read.members().back().first, "added");
    EXPECT_TRUE(read.find("added")->asBoolean()) << count;
    EXPECT_EQ(read.find("member-0") != nullptr, count > 0);
  }
}

// A node given a value from inside itself: the value is taken before the node lets go of what
// it held.
TEST(JsonNode, AssigningAPartOfItselfKeepsThePart) {
  const JsonNode part = JsonNode::parse(R"({"keep":[1,"a long enough text to be on the heap",{"x":[]}]})");
  JsonNode moved = JsonNode::parse(R"([{"keep":[1,"a long enough text to be on the heap",{"x":[]}]},2])");
  moved = std::move(moved.elements()[0]);
  EXPECT_EQ(moved, part);
  JsonNode copied = JsonNode::parse(R"({"inner":{"keep":[1,"a long enough text to be on the heap",{"x":[]}]}})");
  copied = *copied.find("inner");
  EXPECT_EQ(copied, part);
  JsonNode self = part;
  const JsonNode& same = self;
  self = same;
  EXPECT_EQ(self, part);
}

TEST(JsonNode, WrongKindIsAnInvalidCast) {
  const JsonNode text = JsonNode::text("5");
  const JsonNode object = JsonNode::object();
  EXPECT_EQ(kindOf([&] { text.asInt64(); }), ErrorKind::InvalidCast);
  EXPECT_EQ(kindOf([&] { text.asDouble(); }), ErrorKind::InvalidCast);
  EXPECT_EQ(kindOf([&] { text.asBoolean(); }), ErrorKind::InvalidCast);
  EXPECT_EQ(kindOf([&] { object.asText(); }), ErrorKind::InvalidCast);
  EXPECT_EQ(kindOf([&] { JsonNode::number(1.5).asInt64(); }), ErrorKind::InvalidCast);
  // find() throws on a node that is not an object, so a nullptr result can be read as a missing
  // name.
  EXPECT_EQ(kindOf([&] { text.find("a"); }), ErrorKind::InvalidCast);
  EXPECT_EQ(kindOf([&] { JsonNode::array().find("a"); }), ErrorKind::InvalidCast);
  EXPECT_EQ(kindOf([&] { JsonNode a = JsonNode::object(); a.append(JsonNode()); }), ErrorKind::InvalidCast);
  EXPECT_EQ(kindOf([&] { object.elements(); }), ErrorKind::InvalidCast);
}

}  // namespace
}  // namespace platform
