/*
 * Pins the JSON forms of the protocol enumerations through two readers: one parses the text into a
 * document and then reads its tree, the other reads the text in a single pass. Two helpers turn a
 * read into a string, empty on success and the error text otherwise, so the tests can compare
 * exact messages. The two readers differ on purpose in what they accept and in whether an error
 * carries a position, so their refusals are tested apart. The last test covers display names, the
 * order of codecs and the step from a codec choice to a codec.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/protocol/enums.h"

namespace {

using protocol::AnnounceMode;
using protocol::Codec;
using protocol::CodecChoice;
using protocol::Transport;

// The "parse: " prefix keeps a syntax error apart from a refusal by the typed read. `out` is
// written only on success, so after a failure it still holds its earlier value.
template <class T>
std::string tree_read(std::string_view text, T* out = nullptr) {
  auto doc = json::parse(text);
  if (!doc) return "parse: " + doc.error().text();
  auto r = json::read<T>(doc->root(), json::Mode::tree);
  if (r.ok() && out) *out = *r;
  return r.ok() ? "" : r.error().text();
}
// Syntax and type errors both come from the one call here, and the expected texts end in a line
// and column.
template <class T>
std::string text_read(std::string_view text, T* out = nullptr) {
  auto r = json::read_text<T>(text);
  if (r.ok() && out) *out = *r;
  return r.ok() ? "" : r.error().text();
}

TEST(Enumerations, ReadAndWriteTheirTexts) {
  Codec codec{};
  EXPECT_EQ(tree_read<Codec>(R"("h265")", &codec), "");
  EXPECT_EQ(codec, Codec::h265);
  // The escapes stand for 2 and 6, so the text decodes to h264: names are compared after
  // unescaping, not byte by byte.
  EXPECT_EQ(tree_read<Codec>(R"("h\u0032\u00364")", &codec), "");
  EXPECT_EQ(codec, Codec::h264);
  // An object with the variant as its single key is accepted too. Its value must be a unit, which
  // the tree reader takes as null or as an empty object.
  EXPECT_EQ(tree_read<Codec>(R"({"h265":null})", &codec), "");
  EXPECT_EQ(codec, Codec::h265);
  AnnounceMode mode{};
  EXPECT_EQ(tree_read<AnnounceMode>(R"({"chat":{}})", &mode), "");
  EXPECT_EQ(mode, AnnounceMode::chat);
  EXPECT_EQ(text_read<AnnounceMode>(R"( {"chat" : null} )", &mode), "");
  EXPECT_EQ(mode, AnnounceMode::chat);

  for (auto c : {CodecChoice::automatic, CodecChoice::av1, CodecChoice::h265, CodecChoice::h264}) {
    CodecChoice back{};
    EXPECT_EQ(tree_read<CodecChoice>(json::to_string(c), &back), "");
    EXPECT_EQ(back, c);
    // A variant is written as a bare string, so the pretty style has nothing to indent.
    EXPECT_EQ(json::to_string(c, json::Style::pretty), json::to_string(c));
  }
  EXPECT_EQ(json::to_string(CodecChoice::automatic), R"("auto")");
  EXPECT_EQ(json::to_string(Transport::direct), R"("direct")");
  EXPECT_EQ(protocol::json_name(AnnounceMode::off), "off");
}

TEST(Enumerations, RefuseWithExactTextsFromParsedValues) {
  struct Case {
    std::string (*read)(std::string_view, void*);
    const char* text;
    const char* error;
  };
  // A lambda without captures converts to a plain function pointer, which lets readers of four
  // different types share one table.
  auto codec = [](std::string_view t, void*) { return tree_read<Codec>(t); };
  auto choice = [](std::string_view t, void*) { return tree_read<CodecChoice>(t); };
  auto transport = [](std::string_view t, void*) { return tree_read<Transport>(t); };
  auto mode = [](std::string_view t, void*) { return tree_read<AnnounceMode>(t); };
  // Three or more variants are listed after "one of", two are joined by "or". The key is checked
  // before its value: `{"loud":true}` complains about `loud`, while `{"chat":true}` gets as far as
  // the boolean.
  const Case cases[] = {
      {codec, R"("H264")", "unknown variant `H264`, expected one of `av1`, `h265`, `h264`"},
      {codec, R"("h264 ")", "unknown variant `h264 `, expected one of `av1`, `h265`, `h264`"},
      {codec, R"("")", "unknown variant ``, expected one of `av1`, `h265`, `h264`"},
      {codec, R"("auto")", "unknown variant `auto`, expected one of `av1`, `h265`, `h264`"},
      {choice, R"("hevc")", "unknown variant `hevc`, expected one of `auto`, `av1`, `h265`, `h264`"},
      {transport, R"("Direct")", "unknown variant `Direct`, expected `server` or `direct`"},
      {mode, R"("loud")", "unknown variant `loud`, expected `off` or `chat`"},
      {mode, "1", "invalid type: integer `1`, expected string or map"},
      {mode, "null", "invalid type: null, expected string or map"},
      {mode, "[\"chat\"]", "invalid type: sequence, expected string or map"},
      {mode, "2.5", "invalid type: floating point `2.5`, expected string or map"},
      {mode, "{}", "invalid value: map, expected map with a single key"},
      {mode, R"({"chat":null,"off":null})", "invalid value: map, expected map with a single key"},
      {mode, R"({"chat":true})", "invalid type: boolean `true`, expected unit"},
      {mode, R"({"chat":{"a":1}})", "invalid type: map, expected unit"},
      {mode, R"({"loud":true})", "unknown variant `loud`, expected `off` or `chat`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text, nullptr), c.error) << c.text;
}

TEST(Enumerations, OnePassTakesOnlyTheStrictObjectForm) {
  // The column is that of the last character read: the closing quote of `"vp9"` is the fifth.
  EXPECT_EQ(text_read<Codec>(R"("vp9")"), "unknown variant `vp9`, expected one of `av1`, `h265`, `h264` at line 1 column 5");
  // The tree reader accepts this same text. Here column 10 is the brace that closes the inner
  // object.
  EXPECT_EQ(text_read<AnnounceMode>(R"({"chat":{}})"), "invalid type: map, expected unit at line 1 column 10");
  // After its one value the object has to close. Column 12 is the last letter of the first null,
  // just before the comma.
  EXPECT_EQ(text_read<AnnounceMode>(R"({"chat":null,"off":null})"), "expected value at line 1 column 12");
  EXPECT_EQ(text_read<AnnounceMode>("{}"), "expected value at line 1 column 2");
  EXPECT_EQ(text_read<AnnounceMode>(" 1"), "expected value at line 1 column 2");
  // Starts with a value, so the check below proves that null clears it.
  std::optional<Codec> codec = Codec::h264;
  EXPECT_EQ(text_read<std::optional<Codec>>("null", &codec), "");
  EXPECT_FALSE(codec);
}

TEST(Enumerations, CodecsHaveDisplayNamesAndPreferenceOrder) {
  EXPECT_EQ(protocol::display_name(Codec::av1), "AV1");
  EXPECT_EQ(protocol::display_name(Codec::h265), "H.265");
  EXPECT_EQ(protocol::display_name(Codec::h264), "H.264");
  // The enumerators themselves are compared, so reordering them changes this preference.
  EXPECT_LT(Codec::av1, Codec::h265);
  EXPECT_LT(Codec::h265, Codec::h264);
  // The automatic choice names no codec, which leaves the decision to the caller.
  EXPECT_EQ(protocol::chosen_codec(CodecChoice::automatic), std::nullopt);
  EXPECT_EQ(protocol::chosen_codec(CodecChoice::h265), Codec::h265);
  EXPECT_EQ(protocol::chosen_codec(CodecChoice::av1), Codec::av1);
}

}  // namespace
