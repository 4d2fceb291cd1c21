/*
 * Pins down how a stream configuration is made to fit what a machine offers, from the bitrate
 * table and codec choice up to reconcile, default_config and restore. The lower tests fix the
 * table values and the codec order that the later expectations are computed from, so a changed
 * table entry shows up in both places. Inputs are built by inventory_with and config_of, and the
 * case tables then compare the resulting fields one by one. The central rule is that a hand-set
 * bitrate survives only while the settings it was chosen for still hold; otherwise the table value
 * replaces it and bitrate_from_table becomes true.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bitrate/bitrate.h"
#include "core/config/reconcile.h"
#include "core/encoders/encoders.h"

namespace {

using protocol::Advanced;
using protocol::Codec;
using protocol::CodecChoice;
using protocol::Encoder;
using protocol::Inventory;
using protocol::Source;
using protocol::StreamConfig;

// Differs from the list in config_of, so a test can tell the caller's default exclusions from
// saved ones.
const std::vector<std::string> kExclusions{"com.hnc.Discord", "com.spotify.client"};

// Monitors 0 and 1 and window "4711" are the sources that exist here; tests use other ids to mean
// a source that has gone. The codecs go in as given, repeats and order included, because approved
// is tested on both.
Inventory inventory_with(std::vector<Codec> codecs, bool microphone = true) {
  Inventory inv;
  inv.monitors = {{0, "Built-in", 1920, 1080}, {1, "External", 2560, 1440}};
  inv.windows = {{"4711", "Notes", "com.apple.Notes"}};
  // Any codec other than h264 gets the hevc name, so tests using this inventory should go by the
  // codec and not by the encoder name.
  for (Codec c : codecs) inv.encoders.push_back({c, c == Codec::h264 ? "h264_videotoolbox" : "hevc_videotoolbox"});
  inv.microphone = microphone;
  return inv;
}

// Leaving from_table at false describes a bitrate set by hand, which is what most cases need.
// Source monitor 0 exists in each inventory built above, so the source stays out of the way unless
// a test replaces it.
StreamConfig config_of(CodecChoice codec, std::uint32_t resolution, std::uint32_t fps, std::uint32_t kbps,
                       bool from_table = false) {
  StreamConfig c;
  c.source = Source::monitor(0);
  c.codec = codec;
  c.resolution = resolution;
  c.fps = fps;
  c.bitrate_kbps = kbps;
  c.bitrate_from_table = from_table;
  c.exclusions = {"com.example.app"};
  return c;
}

TEST(Bitrate, TableLookups) {
  struct Case {
    std::uint32_t resolution, fps;
    Codec codec;
    std::uint32_t kbps;
  };
  for (const Case& c : std::vector<Case>{{720, 30, Codec::av1, 2500},
                                         {720, 30, Codec::h264, 4000},
                                         {720, 120, Codec::h265, 7000},
                                         {1080, 60, Codec::av1, 6000},
                                         {1080, 60, Codec::h265, 8000},
                                         {1080, 60, Codec::h264, 10000},
                                         {1080, 90, Codec::h264, 13000},
                                         {1080, 120, Codec::h265, 14000},
                                         {1440, 30, Codec::h265, 8000},
                                         {1440, 90, Codec::av1, 11500},
                                         {1440, 90, Codec::h265, 15500},
                                         {1440, 120, Codec::h264, 16000}}) {
    EXPECT_EQ(bitrate::table_kbps(c.resolution, c.fps, c.codec), c.kbps) << c.resolution << "/" << c.fps;
  }
}

// A resolution or frame rate outside the table throws instead of being rounded to a neighbour, so
// callers must correct both before looking up. In the first two pairs just one of the values is
// wrong: 1000 with a good 60, then 50 with a good 1080.
TEST(Bitrate, LookupOutsideTheTableIsABrokenInvariant) {
  for (auto [resolution, fps] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1000, 60}, {1080, 50}, {0, 0}}) {
    // Caught by hand because the message is compared too; reaching the line after the call means
    // nothing was thrown.
    try {
      bitrate::table_kbps(resolution, fps, Codec::h264);
      ADD_FAILURE() << resolution << "/" << fps << " was looked up";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "valid resolution and fps");
    }
  }
}

TEST(Bitrate, OrderAllowedAndEffective) {
  // The comparison is strict: a codec is not better than itself.
  EXPECT_FALSE(bitrate::better(Codec::h265, Codec::h265));
  EXPECT_TRUE(bitrate::better(Codec::av1, Codec::h264));
  EXPECT_FALSE(bitrate::better(Codec::h264, Codec::av1));

  const std::vector<Codec> approved{Codec::h265, Codec::h264};
  // No second list means no restriction, while an empty one permits nothing. In between, the
  // result is the overlap in the order of the approved list, so {h265, h264} against {h264, av1}
  // leaves {h264}.
  EXPECT_EQ(bitrate::allowed(approved, std::nullopt), approved);
  EXPECT_EQ(bitrate::allowed(approved, std::vector{Codec::h264, Codec::av1}), std::vector{Codec::h264});
  EXPECT_EQ(bitrate::allowed(approved, std::vector<Codec>{}), std::vector<Codec>{});

  // An automatic choice takes the best codec in the list wherever it stands, and h264 when the
  // list is empty. An explicit choice is returned even if the list lacks it, so removing a codec
  // without an encoder is left to reconcile.
  EXPECT_EQ(bitrate::effective(CodecChoice::automatic, {}), Codec::h264);
  EXPECT_EQ(bitrate::effective(CodecChoice::automatic, {Codec::h264, Codec::h265}), Codec::h265);
  EXPECT_EQ(bitrate::effective(CodecChoice::automatic, {Codec::h264, Codec::av1}), Codec::av1);
  EXPECT_EQ(bitrate::effective(CodecChoice::av1, {}), Codec::av1);
  EXPECT_EQ(bitrate::effective(CodecChoice::h264, {Codec::h265}), Codec::h264);
}

// Two encoders share h264 here, so list order decides between them. A codec with no encoder gives
// nullopt, not a substitute of another codec.
TEST(Encoders, PickTakesTheFirstForTheCodec) {
  const std::vector<Encoder> encoders{{Codec::h264, "h264_videotoolbox"}, {Codec::h264, "libx264"}};
  EXPECT_EQ(encoders::pick(encoders, Codec::h264), (Encoder{Codec::h264, "h264_videotoolbox"}));
  EXPECT_EQ(encoders::pick(encoders, Codec::h265), std::nullopt);
  EXPECT_EQ(encoders::pick({}, Codec::h264), std::nullopt);
}

TEST(Config, ApprovedCodecsInFirstOrderWithoutRepeats) {
  EXPECT_EQ(config::approved(inventory_with({Codec::h264, Codec::h265, Codec::h264})),
            (std::vector{Codec::h264, Codec::h265}));
  EXPECT_TRUE(config::approved(inventory_with({})).empty());
}

// Window ids match exactly: "4711 " with a trailing space is a different window.
TEST(Config, SourceExists) {
  const Inventory inv = inventory_with({Codec::h264});
  EXPECT_TRUE(config::source_exists(Source::monitor(1), inv));
  EXPECT_FALSE(config::source_exists(Source::monitor(2), inv));
  EXPECT_TRUE(config::source_exists(Source::window("4711"), inv));
  EXPECT_FALSE(config::source_exists(Source::window("4711 "), inv));
}

// Each row gives a configuration, the codecs with encoders, and the expected outcome. An
// unsupported resolution becomes 1080, an unsupported frame rate 60, and a codec without an
// encoder becomes automatic. Any of these corrections discards the hand-set bitrate, as does a
// value outside 1000 to 16000. For example, 720 at 50 fps with 5000 turns into 720 at 60 with the
// h264 table value 6000, although 5000 is itself in range.
TEST(Reconcile, CodecResolutionFpsAndBitrate) {
  struct Case {
    const char* name;
    StreamConfig in;
    std::vector<Codec> codecs;
    CodecChoice codec;
    std::uint32_t resolution, fps, kbps;
    bool from_table;
  };
  const std::vector<Codec> h264{Codec::h264};
  // With both encoders automatic resolves to h265, so the av1 row ends at 8000, the h265 value for
  // 1080 at 60, and not at the h264 value of 10000.
  const std::vector<Codec> both{Codec::h264, Codec::h265};
  const std::vector<Case> cases{
      {"in range kept", config_of(CodecChoice::h264, 1080, 60, 12000), h264, CodecChoice::h264, 1080, 60, 12000,
       false},
      {"lower bound kept", config_of(CodecChoice::h264, 1080, 60, 1000), h264, CodecChoice::h264, 1080, 60, 1000,
       false},
      {"upper bound kept", config_of(CodecChoice::h264, 1080, 60, 16000), h264, CodecChoice::h264, 1080, 60, 16000,
       false},
      {"too low", config_of(CodecChoice::h264, 1080, 60, 900), h264, CodecChoice::h264, 1080, 60, 10000, true},
      {"too high", config_of(CodecChoice::h264, 1080, 60, 17000), h264, CodecChoice::h264, 1080, 60, 10000, true},
      {"odd resolution", config_of(CodecChoice::h264, 1000, 60, 12000), h264, CodecChoice::h264, 1080, 60, 10000,
       true},
      {"odd fps", config_of(CodecChoice::h264, 720, 50, 5000), h264, CodecChoice::h264, 720, 60, 6000, true},
      {"av1 without encoder", config_of(CodecChoice::av1, 1080, 60, 12000), both, CodecChoice::automatic, 1080, 60,
       8000, true},
      {"h265 without encoder", config_of(CodecChoice::h265, 1440, 30, 5000), h264, CodecChoice::automatic, 1440,
       30, 10000, true},
      {"table flag kept, value not refreshed", config_of(CodecChoice::automatic, 1080, 60, 4000, true), both,
       CodecChoice::automatic, 1080, 60, 4000, true},
      {"auto approved in range", config_of(CodecChoice::automatic, 720, 120, 3000), both, CodecChoice::automatic,
       720, 120, 3000, false},
  };
  for (const Case& c : cases) {
    StreamConfig out = config::reconcile(c.in, inventory_with(c.codecs));
    EXPECT_EQ(out.codec, c.codec) << c.name;
    EXPECT_EQ(out.resolution, c.resolution) << c.name;
    EXPECT_EQ(out.fps, c.fps) << c.name;
    EXPECT_EQ(out.bitrate_kbps, c.kbps) << c.name;
    EXPECT_EQ(out.bitrate_from_table, c.from_table) << c.name;
    // Exclusions and transport are compared with the input, as correcting the video settings must
    // not disturb them.
    EXPECT_EQ(out.exclusions, c.in.exclusions) << c.name;
    EXPECT_EQ(out.transport, c.in.transport) << c.name;
  }
}

// The same configuration c is changed step by step, so each check also carries the earlier
// changes. A source that no longer exists falls back to monitor 0 whether it was a window or a
// monitor, and a microphone request is dropped when the inventory has none.
TEST(Reconcile, SourceMicrophoneAndAdvanced) {
  const Inventory inv = inventory_with({Codec::h264}, /*microphone=*/false);
  StreamConfig c = config_of(CodecChoice::h264, 1080, 60, 12000);
  c.microphone = true;
  c.source = Source::window("9999");
  c.transport = protocol::Transport::direct;
  StreamConfig out = config::reconcile(c, inv);
  EXPECT_FALSE(out.microphone);
  EXPECT_EQ(out.source, Source::monitor(0));
  EXPECT_EQ(out.transport, protocol::Transport::direct);

  c.source = Source::monitor(3);
  EXPECT_EQ(config::reconcile(c, inv).source, Source::monitor(0));
  c.source = Source::window("4711");
  EXPECT_EQ(config::reconcile(c, inv).source, Source::window("4711"));

  // The microphone is never switched on.
  StreamConfig quiet = config_of(CodecChoice::h264, 1080, 60, 12000);
  EXPECT_FALSE(config::reconcile(quiet, inventory_with({Codec::h264}, true)).microphone);

  // The accepted base row, with the keyframe interval at its upper limit of 10. Advanced settings
  // are kept or dropped as a whole: one bad member loses all of them, and none is corrected on its
  // own.
  const Advanced good{"p7", "ll", true, "fullres", 10};
  struct Case {
    Advanced advanced;
    bool kept;
  };
  // Copies the good settings before changing them, so a refused row differs from an accepted one
  // in a single member.
  auto with = [&](auto change) {
    Advanced a = good;
    change(a);
    return a;
  };
  // Names must match exactly, so "P3" fails on its capital letter. The intervals 1 and 10 are kept
  // while 0 and 11 are refused.
  for (const Case& k : std::vector<Case>{
           {good, true},
           {with([](Advanced& a) { a.preset = "P3"; }), false},
           {with([](Advanced& a) { a.preset = "p8"; }), false},
           {with([](Advanced& a) { a.tune = "zerolatency"; }), false},
           {with([](Advanced& a) { a.tune = "ull"; a.multipass = "off"; a.keyframe_sec = 1; }), true},
           {with([](Advanced& a) { a.multipass = "full"; }), false},
           {with([](Advanced& a) { a.keyframe_sec = 0; }), false},
           {with([](Advanced& a) { a.keyframe_sec = 11; }), false},
           {with([](Advanced& a) { a.spatial_aq = false; a.multipass = "qres"; }), true},
       }) {
    c.advanced = k.advanced;
    auto out_adv = config::reconcile(c, inv).advanced;
    EXPECT_EQ(out_adv.has_value(), k.kept) << k.advanced.preset << " " << k.advanced.tune << " "
                                           << k.advanced.multipass << " " << k.advanced.keyframe_sec;
    // The check above does not stop the test, so the value is tested again before it is
    // dereferenced.
    if (k.kept && out_adv) {
      EXPECT_EQ(*out_adv, k.advanced);
    }
  }
}

// All rows expect 1080 at 60 with an automatic codec, so the bitrate alone shows which codec was
// used: 6000 for av1, 8000 for h265 although h264 is listed first, and 10000 for h264 when there
// is no encoder at all.
TEST(DefaultConfig, TableBitrateOfTheBestCodec) {
  struct Case {
    std::vector<Codec> codecs;
    std::uint32_t kbps;
  };
  for (const Case& c : std::vector<Case>{{{Codec::av1}, 6000}, {{Codec::h264, Codec::h265}, 8000}, {{}, 10000}}) {
    StreamConfig out = config::default_config(c.codecs, kExclusions);
    EXPECT_EQ(out.source, Source::monitor(0));
    EXPECT_EQ(out.codec, CodecChoice::automatic);
    EXPECT_EQ(out.resolution, 1080u);
    EXPECT_EQ(out.fps, 60u);
    EXPECT_EQ(out.bitrate_kbps, c.kbps);
    EXPECT_TRUE(out.bitrate_from_table);
    EXPECT_FALSE(out.microphone);
    EXPECT_EQ(out.exclusions, kExclusions);
    EXPECT_EQ(out.transport, protocol::Transport::server);
    EXPECT_FALSE(out.advanced);
  }
}

// Restoring goes further than reconcile in two ways. A bitrate marked as coming from the table is
// looked up again, so 4000 saved for 1440 at 60 becomes 12000, where reconcile would leave it. A
// hand-set bitrate is also dropped if the codec it was chosen for is not the one that would be
// used now: 12000 saved with h264 becomes 8000 once h265 is available. Without a saved codec there
// is nothing to compare, and the bitrate stays.
TEST(Restore, Table) {
  struct Case {
    const char* name;
    std::optional<StreamConfig> last;
    std::optional<Codec> last_codec;
    std::vector<Codec> codecs;
    CodecChoice codec;
    std::uint32_t resolution, fps, kbps;
    bool from_table;
  };
  // h265 leads here, so automatic resolves to it unless a row offers other codecs, as "encoder
  // gone" does.
  const std::vector<Codec> both{Codec::h265, Codec::h264};
  const std::vector<Case> cases{
      {"nothing saved", std::nullopt, std::nullopt, both, CodecChoice::automatic, 1080, 60, 8000, true},
      {"chosen for another codec", config_of(CodecChoice::automatic, 1080, 60, 12000), Codec::h264, both,
       CodecChoice::automatic, 1080, 60, 8000, true},
      {"same codec keeps the hand-set bitrate", config_of(CodecChoice::automatic, 1080, 60, 12000), Codec::h265,
       both, CodecChoice::automatic, 1080, 60, 12000, false},
      {"no saved codec keeps the hand-set bitrate", config_of(CodecChoice::h264, 720, 30, 2000), std::nullopt,
       both, CodecChoice::h264, 720, 30, 2000, false},
      {"table flag refreshes the value", config_of(CodecChoice::automatic, 1440, 60, 4000, true), Codec::h265,
       both, CodecChoice::automatic, 1440, 60, 12000, true},
      {"encoder gone", config_of(CodecChoice::h265, 1080, 30, 7000), Codec::h265, {Codec::h264},
       CodecChoice::automatic, 1080, 30, 9000, true},
  };
  for (const Case& c : cases) {
    config::AppConfig saved;
    saved.last = c.last;
    saved.last_codec = c.last_codec;
    StreamConfig out = config::restore(saved, inventory_with(c.codecs), kExclusions);
    EXPECT_EQ(out.codec, c.codec) << c.name;
    EXPECT_EQ(out.resolution, c.resolution) << c.name;
    EXPECT_EQ(out.fps, c.fps) << c.name;
    EXPECT_EQ(out.bitrate_kbps, c.kbps) << c.name;
    EXPECT_EQ(out.bitrate_from_table, c.from_table) << c.name;
    // Saved exclusions win over the defaults passed in, which count only when nothing was saved.
    EXPECT_EQ(out.exclusions, c.last ? c.last->exclusions : kExclusions) << c.name;
    EXPECT_EQ(out.transport, protocol::Transport::server) << c.name;
  }
}

}  // namespace
