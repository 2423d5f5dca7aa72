// The JSON and YAML emitters on their own: number forms, string escapes and
// quoting, and that what they write reads back to the same values.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/document.h"
#include "platform/utf8.h"

namespace tessary::doc {
namespace {

TEST(DocumentNumbers, JSONUsesGoFloatForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {100, "100"}, {60, "60"}, {0, "0"}, {-0.0, "-0"}, {2.0 / 3.0 * 100, "66.66666666666666"}, {12.5, "12.5"},
      {0.1, "0.1"}, {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1.5e300, "1.5e+300"}, {0.000001, "0.000001"},
      {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"}, {-2.5e-8, "-2.5e-8"}, {5e-324, "5e-324"}, {123456789.125, "123456789.125"},
      {std::nan(""), "0"}, {inf, "0"}, {-inf, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(JSONNumber(c.value), c.text) << c.value;
}

TEST(DocumentNumbers, YAMLUsesGoShortestGeneralForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {100, "100"}, {0, "0"}, {2.0 / 3.0 * 100, "66.66666666666666"}, {28.5, "28.5"}, {123456, "123456"},
      {1e6, "1e+06"}, {1234567.5, "1.2345675e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {std::nan(""), ".nan"}, {inf, ".inf"}, {-inf, "-.inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(YAMLNumber(c.value), c.text) << c.value;
}

TEST(DocumentJSON, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain é ü 😀", "\"plain é ü 😀\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToJSON(Value::String(c.in)), c.out + "\n") << c.in;
}

TEST(DocumentJSON, IndentAndEmptyContainers) {
  Value v = Value::Object();
  v.add("list", Value::Array())
      .add("map", Value::Object())
      .add("items", Value::Array().push(Value::Int(1)).push(Value::Object().add("k", Value::Bool(true))))
      .add("n", Value::Number(0.5));
  EXPECT_EQ(ToJSON(v),
            "{\n  \"list\": [],\n  \"map\": {},\n  \"items\": [\n    1,\n    {\n      \"k\": true\n    }\n  ],\n"
            "  \"n\": 0.5\n}\n");
  EXPECT_EQ(ToJSON(Value::Array()), "[]\n");
}

// The form yaml.v3 gives each string, and that yaml-cpp reads it back.
TEST(DocumentYAML, StringStylesAndRoundTrip) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"org.example:app:1.0", "org.example:app:1.0"},
      {"requests==2.31.0", "requests==2.31.0"},
      {"C:\\dir\\a.jar", "C:\\dir\\a.jar"},
      {"a-b #c", "'a-b #c'"},
      {"", "\"\""},
      {"100", "\"100\""},
      {"-1.5e3", "\"-1.5e3\""},
      {"0x1F", "\"0x1F\""},
      {"1_000", "\"1_000\""},
      {".5", "\".5\""},
      {"1:30", "\"1:30\""},
      {"2024-01-02", "\"2024-01-02\""},
      {"2024-01-02T10:00:00Z", "\"2024-01-02T10:00:00Z\""},
      {"+0o17", "\"+0o17\""},
      {"1.2.3", "1.2.3"},
      {"12:60", "12:60"},
      {"1e", "1e"},
      {"0b102", "0b102"},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {".inf", "\".inf\""},
      {"<<", "\"<<\""},
      {"- item", "'- item'"},
      {"-item", "-item"},
      {"a: b", "'a: b'"},
      {"key:", "'key:'"},
      {"? q", "'? q'"},
      {"#x", "'#x'"},
      {"*ref", "'*ref'"},
      {"&anchor", "'&anchor'"},
      {"!tag", "'!tag'"},
      {"[x]", "'[x]'"},
      {"{x}", "'{x}'"},
      {"|x", "'|x'"},
      {">x", "'>x'"},
      {"@x", "'@x'"},
      {"`x", "'`x'"},
      {"%x", "'%x'"},
      {"\"q\"", "'\"q\"'"},
      {"it's: x", "'it''s: x'"},
      {"---", "'---'"},
      {"...x", "'...x'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"tab\there", "\"tab\\there\""},
      {"esc\x1b[31m", "\"esc\\e[31m\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"del\x7f", "\"del\\x7F\""},
      {"c1\xc2\x9b", "\"c1\\x9B\""},
      {"nel\xc2\x85", "\"nel\\x85\""},
      {"bom\xef\xbb\xbf", "\"bom\\uFEFF\""},
      {"ls\xe2\x80\xa8", "\"ls\\L\""},
      {"emoji 😀", "\"emoji \\U0001F600\""},
      {"café", "café"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"two\nlines", "|-\n  two\n  lines"},
      {"ends\n", "|\n  ends"},
      {"ends\n\n", "|+\n  ends\n"},
      {"\nlead", "|2-\n\n  lead"},
      {"  indented\nx", "|2-\n    indented\n  x"},
      {"a\n\nb", "|-\n  a\n\n  b"},
      {"space \nbreak", "\"space \\nbreak\""},
      {"trail\nspace ", "\"trail\\nspace \""},
      {"ctl\n\x1b", "\"ctl\\n\\e\""},
  };
  for (const Case& c : cases) {
    std::string text = ToYAML(Value::Object().add("k", Value::String(c.in)).add("next", Value::Int(1)));
    EXPECT_EQ(text, "k: " + c.out + "\nnext: 1\n") << c.in;
    try {
      YAML::Node node = YAML::Load(text);
      EXPECT_EQ(node["k"].as<std::string>(), utf8::Valid(c.in)) << text;
      EXPECT_EQ(node["next"].as<int>(), 1) << text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "yaml-cpp rejected:\n" << text << "\n" << e.what();
    }
  }
}

TEST(DocumentYAML, BlockStructure) {
  Value v = Value::Object();
  v.add("empty", Value::Array())
      .add("none", Value::Object())
      .add("map", Value::Object().add("a", Value::Number(1.5)).add("b", Value::Bool(false)))
      .add("list", Value::Array()
                       .push(Value::String("x"))
                       .push(Value::Object().add("p", Value::String("q")).add("l", Value::Array().push(Value::Int(2))))
                       .push(Value::Object().add("m", Value::String("multi\nline")).add("e", Value::Array())));
  const std::string text = ToYAML(v);
  EXPECT_EQ(text,
            "empty: []\n"
            "none: {}\n"
            "map:\n"
            "  a: 1.5\n"
            "  b: false\n"
            "list:\n"
            "  - x\n"
            "  - p: q\n"
            "    l:\n"
            "      - 2\n"
            "  - m: |-\n"
            "      multi\n"
            "      line\n"
            "    e: []\n");
  YAML::Node node = YAML::Load(text);
  EXPECT_EQ(node["empty"].size(), 0u);
  EXPECT_TRUE(node["empty"].IsSequence());
  EXPECT_TRUE(node["none"].IsMap());
  EXPECT_EQ(node["map"]["a"].as<double>(), 1.5);
  EXPECT_EQ(node["list"][1]["l"][0].as<int>(), 2);
  EXPECT_EQ(node["list"][2]["m"].as<std::string>(), "multi\nline");
  EXPECT_TRUE(node["list"][2]["e"].IsSequence());
}


// A generated array writes exactly as the same array built whole, in both
// forms; streamed, the text arrives in pieces and a failing sink stops the
// making of further elements.
Value treeOf(int depth, bool generated) {
  Value record = Value::Object().add("name", Value::String("level-" + std::to_string(depth)));
  if (depth == 0) return record.add("children", generated ? Value::Generated(0, nullptr) : Value::Array());
  if (!generated) {
    Value list = Value::Array();
    for (int i = 0; i < 3; ++i) list.push(treeOf(depth - 1, false));
    return record.add("children", std::move(list)).add("after", Value::Int(depth));
  }
  return record.add("children", Value::Generated(3, [depth](size_t) { return treeOf(depth - 1, true); }))
      .add("after", Value::Int(depth));
}

class RecordingWriter final : public Writer {
public:
  explicit RecordingWriter(size_t failAfter = SIZE_MAX) : failAfter_(failAfter) {}
  Status write(std::string_view data) override {
    if (writes.size() >= failAfter_) return Fail("broken pipe");
    writes.emplace_back(data);
    return {};
  }
  std::vector<std::string> writes;

private:
  size_t failAfter_;
};

TEST(DocumentGenerated, WritesAsTheWholeTreeDoes) {
  for (int depth : {0, 1, 3}) {
    Value whole = treeOf(depth, false);
    Value generated = treeOf(depth, true);
    EXPECT_EQ(ToJSON(generated), ToJSON(whole)) << depth;
    EXPECT_EQ(ToYAML(generated), ToYAML(whole)) << depth;
    // As a sequence item, where YAML writes a block mapping inline after "- ".
    Value list = Value::Generated(2, [depth](size_t) { return treeOf(depth, true); });
    EXPECT_EQ(ToYAML(list), ToYAML(Value::Array().push(whole).push(whole))) << depth;
  }
  EXPECT_EQ(ToJSON(Value::Generated(0, nullptr)), "[]\n");
  EXPECT_EQ(ToYAML(Value::Object().add("e", Value::Generated(0, nullptr))), "e: []\n");
}

TEST(DocumentGenerated, StreamsInPiecesAndStopsOnAFailingSink) {
  Value big = treeOf(8, true);  // 3^8 leaves: about 1 MB of JSON
  RecordingWriter sink;
  ASSERT_TRUE(WriteJSON(sink, big));
  std::string joined;
  for (const auto& w : sink.writes) joined += w;
  EXPECT_EQ(joined, ToJSON(big));
  EXPECT_GT(sink.writes.size(), 4u);
  for (const auto& w : sink.writes) EXPECT_LT(w.size(), 128u * 1024);

  RecordingWriter yamlSink;
  ASSERT_TRUE(WriteYAML(yamlSink, big));
  joined.clear();
  for (const auto& w : yamlSink.writes) joined += w;
  EXPECT_EQ(joined, ToYAML(big));

  int made = 0;
  Value counted = Value::Generated(100000, [&made](size_t i) {
    ++made;
    return Value::String(std::string(100, static_cast<char>('a' + i % 26)));
  });
  RecordingWriter failing(1);
  Status written = WriteJSON(failing, counted);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "broken pipe");
  EXPECT_LT(made, 5000);  // stopped soon after the second piece failed
}

}  // namespace
}  // namespace tessary::doc
