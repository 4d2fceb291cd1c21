#include <gtest/gtest.h>

#include <string>

#include "core/protocol/stream_config.h"

namespace {

using protocol::Advanced;
using protocol::CodecChoice;
using protocol::Source;
using protocol::StreamConfig;
using protocol::Transport;

constexpr const char* kRequired =
    R"({"source":{"type":"monitor","index":0},"codec":"auto","resolution":1080,"fps":60,"bitrateKbps":6000,)"
    R"("microphone":false,"exclusions":[]})";

// Reads `text` as an already-parsed value and in one pass; gives the tree-mode error text ("" on success).
template <class T>
std::string config_error(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return "parse: " + doc.error().text();
  auto r = json::read<T>(doc->root(), json::Mode::tree);
  return r.ok() ? "" : r.error().text();
}
template <class T>
std::string text_error(std::string_view text) {
  auto r = json::read_text<T>(text);
  return r.ok() ? "" : r.error().text();
}
template <class T>
T read_tree(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  auto r = json::read<T>(doc->root(), json::Mode::tree);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().text();
  return r.ok() ? std::move(r).value() : T{};
}

// `kRequired` with the member `key` replaced by `value` (or removed when value is empty), or added at the end.
std::string with(std::string_view key, std::string_view value) {
  auto doc = json::parse(kRequired);
  std::string out = "{";
  bool replaced = false;
  auto root = doc->root();
  for (std::uint32_t i = 0; i < root.size(); ++i) {
    auto m = root.member(i);
    std::string_view text(kRequired);
    std::string_view v = text.substr(m.value().start(), m.value().end() - m.value().start() + 1);
    if (m.key() == key) {
      replaced = true;
      if (value.empty()) continue;
      v = value;
    }
    if (out.size() > 1) out += ",";
    out += "\"" + std::string(m.key()) + "\":" + std::string(v);
  }
  if (!replaced) out += ",\"" + std::string(key) + "\":" + std::string(value);
  return out + "}";
}

TEST(StreamConfig, RequiredMembersAloneTakeDefaultsAndWriteBackWithoutThem) {
  for (auto mode : {json::Mode::tree, json::Mode::text}) {
    auto doc = json::parse(kRequired);
    auto r = json::read<StreamConfig>(doc->root(), mode);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->bitrate_from_table);
    EXPECT_EQ(r->transport, Transport::server);
    EXPECT_FALSE(r->advanced);
    EXPECT_EQ(r->source, Source::monitor(0));
    EXPECT_EQ(json::to_string(*r),
              R"({"source":{"type":"monitor","index":0},"codec":"auto","resolution":1080,"fps":60,)"
              R"("bitrateKbps":6000,"bitrateFromTable":false,"microphone":false,"exclusions":[]})");
  }
}

TEST(StreamConfig, WritesTransportOnlyWhenDirectAndAdvancedOnlyWhenPresent) {
  auto direct = read_tree<StreamConfig>(with("transport", R"("direct")"));
  EXPECT_EQ(direct.transport, Transport::direct);
  EXPECT_NE(json::to_string(direct).find(R"("exclusions":[],"transport":"direct"})"), std::string::npos);

  auto server = read_tree<StreamConfig>(with("transport", R"("server")"));
  EXPECT_EQ(json::to_string(server).find("transport"), std::string::npos);

  auto null_advanced = read_tree<StreamConfig>(with("advanced", "null"));
  EXPECT_FALSE(null_advanced.advanced);
  EXPECT_EQ(json::to_string(null_advanced).find("advanced"), std::string::npos);

  auto tuned = read_tree<StreamConfig>(with(
      "advanced", R"({"preset":"p4","tune":"ll","spatialAq":true,"multipass":"qres","keyframeSec":2})"));
  ASSERT_TRUE(tuned.advanced);
  EXPECT_EQ(*tuned.advanced, (Advanced{"p4", "ll", true, "qres", 2}));
  EXPECT_NE(json::to_string(tuned).find(
                R"("exclusions":[],"advanced":{"preset":"p4","tune":"ll","spatialAq":true,"multipass":"qres",)"
                R"("keyframeSec":2}})"),
            std::string::npos);
}

TEST(StreamConfig, WritesThePrettyForm) {
  auto config = read_tree<StreamConfig>(with("exclusions", R"(["com.hnc.Discord","com.spotify.client"])"));
  config.source = Source::window("7");
  config.transport = Transport::direct;
  EXPECT_EQ(json::to_string(config, json::Style::pretty),
            "{\n"
            "  \"source\": {\n"
            "    \"type\": \"window\",\n"
            "    \"id\": \"7\"\n"
            "  },\n"
            "  \"codec\": \"auto\",\n"
            "  \"resolution\": 1080,\n"
            "  \"fps\": 60,\n"
            "  \"bitrateKbps\": 6000,\n"
            "  \"bitrateFromTable\": false,\n"
            "  \"microphone\": false,\n"
            "  \"exclusions\": [\n"
            "    \"com.hnc.Discord\",\n"
            "    \"com.spotify.client\"\n"
            "  ],\n"
            "  \"transport\": \"direct\"\n"
            "}");
  auto empty = read_tree<StreamConfig>(kRequired);
  EXPECT_NE(json::to_string(empty, json::Style::pretty).find("  \"exclusions\": []\n}"), std::string::npos);
}

TEST(StreamConfig, WrittenAndReadBackIsEqual) {
  StreamConfig config = read_tree<StreamConfig>(kRequired);
  config.source = Source::window("line\n\"quoted\"\\ \x01 é");
  config.codec = CodecChoice::h265;
  config.resolution = 4294967295u;
  config.exclusions = {"b", "a", "b"};
  config.transport = Transport::direct;
  config.advanced = Advanced{"slow", "", false, "", 0};
  for (auto style : {json::Style::compact, json::Style::pretty}) {
    auto text = json::to_string(config, style);
    auto back = json::read_text<StreamConfig>(text);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, config);
  }
}

struct ErrorCase {
  std::string text;
  std::string error;  // the same in both modes, apart from the position
};

TEST(StreamConfig, RefusesBadMembersWithExactTexts) {
  const ErrorCase cases[] = {
      {with("fps", "null"), "invalid type: null, expected u32"},
      {with("resolution", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("bitrateKbps", "-1"), "invalid value: integer `-1`, expected u32"},
      {with("resolution", "1080.0"), "invalid type: floating point `1080.0`, expected u32"},
      {with("resolution", "1e3"), "invalid type: floating point `1000.0`, expected u32"},
      {with("resolution", "-0"), "invalid type: floating point `-0.0`, expected u32"},
      {with("resolution", R"("1080")"), R"(invalid type: string "1080", expected u32)"},
      {with("resolution", "[1080]"), "invalid type: sequence, expected u32"},
      {with("microphone", R"("yes")"), R"(invalid type: string "yes", expected a boolean)"},
      {with("microphone", "{}"), "invalid type: map, expected a boolean"},
      {with("exclusions", "[null]"), "invalid type: null, expected a string"},
      {with("exclusions", R"("com.x")"), R"(invalid type: string "com.x", expected a sequence)"},
      {with("source", R"({"type":"window","id":5})"), "invalid type: integer `5`, expected a string"},
      {with("codec", R"("hevc")"), "unknown variant `hevc`, expected one of `auto`, `av1`, `h265`, `h264`"},
      {with("codec", R"("H264")"), "unknown variant `H264`, expected one of `auto`, `av1`, `h265`, `h264`"},
      {with("transport", R"("Direct")"), "unknown variant `Direct`, expected `server` or `direct`"},
      {with("bitrateFromTable", "null"), "invalid type: null, expected a boolean"},
      {with("advanced", R"({"preset":"p","tune":"t","spatialAq":false,"multipass":"m"})"),
       "missing field `keyframeSec`"},
      {with("advanced", "[]"), "invalid length 0, expected struct Advanced with 5 elements"},
      {with("advanced", R"(["p","t",false,"m"])"), "invalid length 4, expected struct Advanced with 5 elements"},
      {with("advanced", "true"), "invalid type: boolean `true`, expected struct Advanced"},
      {R"("config")", R"(invalid type: string "config", expected struct StreamConfig)"},
      {"null", "invalid type: null, expected struct StreamConfig"},
      {with("source", "5"), "invalid type: integer `5`, expected internally tagged enum Source"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_error<StreamConfig>(c.text), c.error) << c.text;
    auto text = text_error<StreamConfig>(c.text);
    EXPECT_EQ(text.substr(0, c.error.size()), c.error) << c.text;
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
  }
}

TEST(StreamConfig, EnumerationShapesDifferByMode) {
  EXPECT_EQ(config_error<StreamConfig>(with("transport", "null")), "invalid type: null, expected string or map");
  EXPECT_EQ(text_error<StreamConfig>(R"({"transport":null})"), "expected value at line 1 column 14");
  EXPECT_EQ(config_error<StreamConfig>(with("transport", R"({"direct":{}})")), "");
  EXPECT_EQ(text_error<StreamConfig>(with("transport", R"({"direct":{}})")).substr(0, 32),
            "invalid type: map, expected unit");
}

TEST(StreamConfig, FirstProblemInDocumentOrderWinsThenEarliestMissingField) {
  const ErrorCase cases[] = {
      {with("fps", "60,\"fps\":60"), "duplicate field `fps`"},
      {with("codec", "").substr(0, with("codec", "").find(",\"exclusions\"")) + "}", "missing field `codec`"},
      {R"({"resolution":1,"resolution":2})", "duplicate field `resolution`"},
      {R"({"resolution":"x","resolution":2})", R"(invalid type: string "x", expected u32)"},
      {R"({"resolution":1,"resolution":"x"})", "duplicate field `resolution`"},
      {with("fps", "").substr(0, with("fps", "").size() - 1) + R"(,"FPS":60})", "missing field `fps`"},
      {"{}", "missing field `source`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_error<StreamConfig>(c.text), c.error) << c.text;
    EXPECT_EQ(text_error<StreamConfig>(c.text).substr(0, c.error.size()), c.error) << c.text;
  }
}

TEST(StreamConfig, SkipsForeignKeysWhateverTheirValue) {
  std::string text = std::string(kRequired);
  text.insert(1, R"("extra":{"a":[1,{"b":null}]},"extra":[{}],"Fps":"x",)");
  EXPECT_EQ(read_tree<StreamConfig>(text), read_tree<StreamConfig>(kRequired));
  EXPECT_EQ(text_error<StreamConfig>(text), "");
}

TEST(StreamConfig, AcceptsTheFullUnsignedRange) {
  auto config = read_tree<StreamConfig>(with("resolution", "4294967295"));
  EXPECT_EQ(config.resolution, 4294967295u);
  EXPECT_EQ(read_tree<StreamConfig>(with("resolution", "0")).resolution, 0u);
}

TEST(StreamConfig, ArrayFormFillsDefaultsAndCountsPositions) {
  const char* seven = R"([{"type":"monitor","index":1},"h264",720,30,3000,true,true,["a"]])";
  auto config = read_tree<StreamConfig>(seven);
  EXPECT_EQ(config.source, Source::monitor(1));
  EXPECT_EQ(config.codec, CodecChoice::h264);
  EXPECT_TRUE(config.bitrate_from_table);
  EXPECT_EQ(config.exclusions, std::vector<std::string>{"a"});
  EXPECT_EQ(text_error<StreamConfig>(seven), "");

  const ErrorCase cases[] = {
      {"[]", "invalid length 0, expected struct StreamConfig with 10 elements"},
      {R"([["monitor",0],"auto",1080,60,6000])", "invalid length 6, expected struct StreamConfig with 10 elements"},
      {R"([["monitor",0],"auto",1080,60,6000,false])",
       "invalid length 6, expected struct StreamConfig with 10 elements"},
      {R"([["monitor",0],"auto",1080,60,6000,false,false])",
       "invalid length 7, expected struct StreamConfig with 10 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_error<StreamConfig>(c.text), c.error) << c.text;
    EXPECT_EQ(text_error<StreamConfig>(c.text).substr(0, c.error.size()), c.error) << c.text;
  }
}

TEST(StreamConfig, ExtraArrayValuesDifferByMode) {
  const char* eleven = R"([["monitor",0],"auto",1080,60,6000,false,false,[],"server",null,1])";
  EXPECT_EQ(config_error<StreamConfig>(eleven), "invalid length 11, expected 10 elements in sequence");
  EXPECT_EQ(text_error<StreamConfig>(eleven), "trailing characters at line 1 column 65");
  const char* ten = R"([["monitor",0],"auto",1080,60,6000,false,false,[],"direct",null])";
  EXPECT_EQ(read_tree<StreamConfig>(ten).transport, Transport::direct);

  const char* six = R"(["p","t",false,"m",1,2])";
  EXPECT_EQ(config_error<Advanced>(six), "invalid length 6, expected 5 elements in sequence");
  EXPECT_EQ(text_error<Advanced>(six), "trailing characters at line 1 column 22");
}

TEST(Source, ReadsTaggedObjectsInAnyOrder) {
  EXPECT_EQ(read_tree<Source>(R"({"index":2,"type":"monitor"})"), Source::monitor(2));
  EXPECT_EQ(read_tree<Source>(R"({"type":"window","id":"7","index":3})"), Source::window("7"));
  EXPECT_EQ(read_tree<Source>(R"({"type":"monitor","id":"7","index":3})"), Source::monitor(3));
  EXPECT_EQ(read_tree<Source>(R"(["monitor",2])"), Source::monitor(2));
  EXPECT_EQ(read_tree<Source>(R"(["window","9"])"), Source::window("9"));
  EXPECT_EQ(json::to_string(Source::monitor(0)), R"({"type":"monitor","index":0})");
  EXPECT_EQ(json::to_string(Source::window("7")), R"({"type":"window","id":"7"})");
}

TEST(Source, RefusesWithExactTexts) {
  const ErrorCase both[] = {
      {R"({"type":"monitor"})", "missing field `index`"},
      {R"({"index":2})", "missing field `type`"},
      {R"({"type":"screen","index":2})", "unknown variant `screen`, expected `monitor` or `window`"},
      {R"({"type":"monitor","type":"window","index":1})", "duplicate field `type`"},
      {R"({"type":"screen","type":"monitor"})", "unknown variant `screen`, expected `monitor` or `window`"},
      {R"({"type":"monitor","index":1,"index":2})", "duplicate field `index`"},
      {R"({"type":"window","id":"1","id":"1"})", "duplicate field `id`"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {"[]", "missing field `type`"},
      {R"(["monitor"])", "invalid length 0, expected struct variant Source::Monitor with 1 element"},
      {R"(["window"])", "invalid length 0, expected struct variant Source::Window with 1 element"},
      {R"(["monitor",2,3])", "invalid length 2, expected 1 element in sequence"},
      {R"(["window","1",2,3])", "invalid length 3, expected 1 element in sequence"},
      {R"("monitor")", R"(invalid type: string "monitor", expected internally tagged enum Source)"},
  };
  for (const auto& c : both) {
    EXPECT_EQ(config_error<Source>(c.text), c.error) << c.text;
    EXPECT_EQ(text_error<Source>(c.text).substr(0, c.error.size()), c.error) << c.text;
  }
}

TEST(Source, NumericTagsOnlyInAlreadyParsedValues) {
  EXPECT_EQ(read_tree<Source>(R"({"type":1,"id":"7"})"), Source::window("7"));
  EXPECT_EQ(read_tree<Source>(R"({"type":0,"index":4})"), Source::monitor(4));
  EXPECT_EQ(read_tree<Source>(R"([1,"8"])"), Source::window("8"));
  EXPECT_EQ(config_error<Source>(R"({"type":2,"id":"7"})"),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(text_error<Source>(R"({"type":1,"id":"7"})"),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
  // The settings file holds the configuration: a numeric tag there fails the whole configuration.
  EXPECT_EQ(text_error<StreamConfig>(with("source", R"({"type":1,"id":"7"})")).substr(0, 54),
            "invalid type: integer `1`, expected variant identifier");
}

TEST(StreamConfig, OnePassPositionsFollowAStreamingReader) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      // A bad value: at its last character.
      {R"({"resolution":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {"{\n  \"fps\": null\n}", "invalid type: null, expected u32 at line 2 column 13"},
      {R"({"codec":"vp9"})",
       "unknown variant `vp9`, expected one of `auto`, `av1`, `h265`, `h264` at line 1 column 14"},
      {R"({"exclusions":[1]})", "invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"({"exclusions":{"a":1}})", "invalid type: map, expected a sequence at line 1 column 21"},
      // A repeated key: at its closing quote.
      {R"({"fps":1,"fps":2})", "duplicate field `fps` at line 1 column 14"},
      // A missing field: at the closing brace.
      {"{\n}", "missing field `source` at line 2 column 1"},
      {R"({"source":{"type":"monitor"}})", "missing field `index` at line 1 column 28"},
      // A short array form: at the closing bracket.
      {R"( [ ["monitor", 1] ] )", "invalid length 1, expected struct StreamConfig with 10 elements at line 1 column 19"},
      {"5", "invalid type: integer `5`, expected struct StreamConfig at line 1 column 1"},
      // Malformed JSON comes first, whatever the record rules would say.
      {R"({"fps":"x",)", "EOF while parsing an object at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<StreamConfig>(c.text), c.error) << c.text;
}

TEST(StreamConfig, EqualityComparesEveryFieldAndExclusionOrder) {
  auto base = read_tree<StreamConfig>(with("exclusions", R"(["a","b"])"));
  auto reordered = read_tree<StreamConfig>(with("exclusions", R"(["b","a"])"));
  EXPECT_NE(base, reordered);
  auto fewer = read_tree<StreamConfig>(with("exclusions", R"(["a"])"));
  EXPECT_NE(base, fewer);
  auto tuned = base;
  tuned.advanced = Advanced{};
  EXPECT_NE(base, tuned);
  EXPECT_EQ(base, read_tree<StreamConfig>(with("exclusions", R"(["a","b"])")));
  auto window = base;
  window.source = Source::window("0");
  EXPECT_NE(base, window);
  auto copy = tuned;
  copy.advanced->preset = "changed";
  EXPECT_NE(copy, tuned);
  EXPECT_EQ(tuned.advanced->preset, "");
}

}  // namespace
