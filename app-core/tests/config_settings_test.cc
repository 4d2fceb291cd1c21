/*
 * Tests the settings file end to end: the exact text written, what is accepted when read, and what
 * happens when the path, its folder or the temporary name beside it is not what it should be.
 * Saving goes through a temporary file that then takes the place of the real one, and update and
 * save_last load the record, change it and save it again. Loading answers any problem with the
 * default record, whereas update separates a missing or malformed file, which it replaces, from
 * one it cannot or may not read, which it leaves alone. Calls that could block run under a time
 * limit, so a hang becomes a failure.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config/settings.h"
#include "test_support/bounded_thread.h"
#include "test_support/poll.h"
#include "test_support/temp_dir.h"

namespace config {
// Failures show the record as its file text.
void PrintTo(const AppConfig& record, std::ostream* os) { *os << json::to_string(record); }
}  // namespace config

namespace {

namespace fs = std::filesystem;
using config::AppConfig;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using protocol::Codec;
using protocol::CodecChoice;

// The whole text of a default record, compared byte for byte, so indentation, member order and the
// absent final newline all matter. An unset announce is left out, while the other unset members
// are written as null.
constexpr const char* kDefaultText = R"({
  "invite": null,
  "last": null,
  "last_codec": null,
  "desktop_shortcut_asked": false,
  "chime": {
    "on": true,
    "volume": 0.5
  }
})";

// Only the codec varies between callers. The advanced settings stay unset, which is why the
// expected text in the round trip has no member for them.
protocol::StreamConfig saved_config(CodecChoice codec = CodecChoice::automatic) {
  protocol::StreamConfig c;
  c.source = protocol::Source::window("4711");
  c.codec = codec;
  c.resolution = 1080;
  c.fps = 60;
  c.bitrate_kbps = 8000;
  c.bitrate_from_table = true;
  c.exclusions = {"com.hnc.Discord", "com.spotify.client"};
  c.transport = protocol::Transport::direct;
  return c;
}

// Only the codecs matter to save_last in these tests, so the encoders share a placeholder name and
// there are no monitors or windows.
protocol::Inventory inventory_of(std::vector<Codec> codecs) {
  protocol::Inventory inv;
  for (Codec c : codecs) inv.encoders.push_back({c, "enc"});
  return inv;
}

class Settings : public ::testing::Test {
 protected:
  TempDir dir;
  // Built from dir, so dir has to stay declared above it. Nothing exists at this path until a test
  // puts it there.
  fs::path path = dir.path() / "settings.json";
};

TEST_F(Settings, RoundTripWritesTheExactIndentedText) {
  AppConfig record;
  record.invite = "abcdefghijklmnopqrstuvwxyz";
  record.last = saved_config();
  record.last_codec = Codec::h265;
  record.desktop_shortcut_asked = true;
  record.announce = protocol::AnnounceMode::chat;
  // 0.1 has no exact binary form. It must be written as 0.1, not with the extra digits of a
  // widened double, and still read back as the same float for the records to compare equal.
  record.chime = {false, 0.1f};
  ASSERT_TRUE(config::save(path, record).ok());
  EXPECT_EQ(read_file(path), R"({
  "invite": "abcdefghijklmnopqrstuvwxyz",
  "last": {
    "source": {
      "type": "window",
      "id": "4711"
    },
    "codec": "auto",
    "resolution": 1080,
    "fps": 60,
    "bitrateKbps": 8000,
    "bitrateFromTable": true,
    "microphone": false,
    "exclusions": [
      "com.hnc.Discord",
      "com.spotify.client"
    ],
    "transport": "direct"
  },
  "last_codec": "h265",
  "desktop_shortcut_asked": true,
  "announce": "chat",
  "chime": {
    "on": false,
    "volume": 0.1
  }
})");
  EXPECT_EQ(config::load(path), record);
  EXPECT_FALSE(fs::exists(config::temporary_path(path)));
}

TEST_F(Settings, DefaultRecordWritesFiveMembersAndReadsBack) {
  ASSERT_TRUE(config::save(path, AppConfig{}).ok());
  EXPECT_EQ(read_file(path), kDefaultText);
  EXPECT_EQ(config::load(path), AppConfig{});
}

// One bad member discards the whole record: the valid parts of a broken file are not kept. Null is
// fine for invite, last and last_codec but not for desktop_shortcut_asked or chime. Repeated keys,
// text after the closing brace and a missing brace are refused as well.
TEST_F(Settings, AnythingInvalidLoadsAsTheDefaultRecord) {
  // A record may also be written as an array of its six members in order, so the row with seven
  // values fails for being too long and not for being an array.
  const std::vector<std::string> texts{
      "",
      "null",
      "[null, null, null, false, null, {\"on\": true, \"volume\": 0.5}, 1]",  // seven values
      R"({"desktop_shortcut_asked": null})",
      R"({"chime": null})",
      R"({"invite": 5})",
      R"({"invite": "a", "invite": "b"})",
      R"({"last_codec": "vp9"})",
      R"({"last": {"source": {"type": "monitor", "index": 0}}})",
      R"({"announce": "chat"} x)",
      R"({"announce": "chat")",
      R"({"chime": {"volume": 1e39}})",  // narrows to infinity as f32
      R"({"chime": [true, -1e39]})",
      R"({"chime": {"on": true, "volume": 0.5, "on": false}})",
  };
  for (const auto& text : texts) {
    write_file(path, text);
    EXPECT_EQ(config::load(path), AppConfig{}) << text;
  }
  EXPECT_EQ(config::load(dir.path() / "missing.json"), AppConfig{});
  EXPECT_EQ(config::load(dir.path()), AppConfig{}) << "a folder";
}

// These are the files that must still load: absent members take their defaults and unknown ones
// are skipped, whatever they hold. The array form may stop early, so the fourth value of [null,
// null, null, true] sets desktop_shortcut_asked and the rest stay default. The chime has an array
// form too, with on before volume.
TEST_F(Settings, PartialFilesTakeDefaults) {
  struct Case {
    const char* text;
    AppConfig expected;
  };
  AppConfig chat;
  chat.announce = protocol::AnnounceMode::chat;
  AppConfig quiet;
  quiet.chime.on = false;
  AppConfig soft;
  soft.chime.volume = 0.25f;
  AppConfig asked;
  asked.desktop_shortcut_asked = true;
  AppConfig loud;
  // Just under the largest float, about 3.4028e38. It marks the accepted side of the limit that
  // 1e39 crosses, and shows that the volume is not held to a range of 0 to 1 on loading.
  loud.chime.volume = 3.4e38f;
  for (const Case& c : std::vector<Case>{
           {"{}", AppConfig{}},
           {" {\"invite\": null, \"last\": null} \n", AppConfig{}},
           {R"({"announce": "chat", "extra": [1, {"a": 2}]})", chat},
           {R"({"chime": {"on": false}})", quiet},
           {R"({"chime": {"volume": 0.25}})", soft},
           {R"({"chime": [true, 0.25]})", soft},
           {R"([null, null, null, true])", asked},
           {R"({"chime": {"volume": 3.4e38}})", loud},
       }) {
    write_file(path, c.text);
    EXPECT_EQ(config::load(path), c.expected) << c.text;
  }
}

TEST_F(Settings, UnknownKeysAreNotWrittenBack) {
  write_file(path, R"({"announce": "chat", "extra": [1, 2]})");
  ASSERT_TRUE(config::save(path, config::load(path)).ok());
  EXPECT_EQ(read_file(path).find("extra"), std::string::npos);
}

// Only the last extension is replaced, so "a.b.c" keeps "a.b". A leading dot does not begin an
// extension, so ".settings" is kept whole. Files in one folder that differ only in extension
// therefore share a temporary name.
TEST_F(Settings, TemporaryPathReplacesTheExtension) {
  struct Case {
    const char* name;
    const char* tmp;
  };
  for (const Case& c : std::vector<Case>{{"settings.json", "settings.json.tmp"},
                                         {"settings", "settings.json.tmp"},
                                         {"settings.txt", "settings.json.tmp"},
                                         {"a.b.c", "a.b.json.tmp"},
                                         {".settings", ".settings.json.tmp"}}) {
    EXPECT_EQ(config::temporary_path(dir.path() / c.name), dir.path() / c.tmp) << c.name;
  }
}

TEST_F(Settings, SaveCreatesMissingFolders) {
  fs::path nested = dir.path() / "a" / "b" / "settings.json";
  ASSERT_TRUE(config::save(nested, AppConfig{}).ok());
  EXPECT_EQ(read_file(nested), kDefaultText);
}

// A regular file stands where a parent folder is needed, so the failure comes before there is
// anywhere to write.
TEST_F(Settings, SaveFailsWhenTheFolderCannotBeCreated) {
  write_file(dir.path() / "file", "x");
  EXPECT_FALSE(config::save(dir.path() / "file" / "settings.json", AppConfig{}).ok());
}

// With HOME unset the settings folder lies in a per-user folder of the shared temporary folder: every save makes it
// private or finds it so, and writes nothing into one that another user could have planted.
TEST_F(Settings, EveryWriteUnderAPrivateRootMakesOrChecksItFirst) {
  const fs::path root = dir.path() / "cindral-1";
  const fs::path file = root / "Library/Application Support/tessaro/config.json";
  // The flag is true for a private root, which the save itself creates with mode 0700. The later
  // test with an existing home folder passes false.
  const util::Trust trust{root, true};
  AppConfig record;
  record.invite = "abcdefghijklmnopqrstuvwxyz";
  ASSERT_TRUE(config::save(file, record, trust).ok());
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(config::load(file), record);

  // Left open to others, or a link planted in its place: refused, for every kind of write.
  struct Case {
    const char* name;
    // Puts the unwanted thing in place of the root; the loop has cleared the path just before.
    std::function<void()> plant;
  };
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const Case cases[] = {
      {"open to others",
       [&] {
         fs::create_directory(root);
         ::chmod(root.c_str(), 0755);
       }},
      {"a link", [&] { fs::create_directory_symlink(elsewhere, root); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not its target, so the folder elsewhere survives and can still be
    // checked for stray files.
    fs::remove_all(root);
    c.plant();
    const auto saved = config::save(file, record, trust);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), std::make_error_code(std::errc::permission_denied));
    EXPECT_FALSE(config::update(file, [](AppConfig& r) { r.announce = protocol::AnnounceMode::chat; }, trust).ok());
    // No result is looked at here; the two checks on the disk below show that nothing was written.
    config::save_last(file, saved_config(), inventory_of({Codec::h264}), trust);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // The root may be a link at this point, in which case this looks inside the folder it leads
    // to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "Library")));
  }
  // A settings path outside the private root is written as usual.
  EXPECT_TRUE(config::save(path, record, trust).ok());
}

// A settings file in a folder of the home that other users can write: it is not read, and the engine's cycles
// neither read it nor write there, so nothing planted in it is carried over into a file of ours.
TEST_F(Settings, AFileOthersCouldHaveWrittenIsNeitherReadNorCarriedOver) {
  const fs::path home = dir.path() / "home", folder = home / "tessaro", file = folder / "config.json";
  fs::create_directories(folder);
  ::chmod(home.c_str(), 0755);
  ::chmod(folder.c_str(), 0777);
  // Well-formed JSON with a 26-letter invite, so a refusal can only come from the folder's
  // permissions. The same bytes load once those are mended.
  const std::string planted = R"({"invite": "plantedplantedplantedplant", "announce": "chat"})";
  write_file(file, planted);
  const util::Trust trust{home, false};

  const auto loaded = config::load_trusted(file, trust);
  ASSERT_FALSE(loaded.ok());
  // The message names the resolved folder, so the expectation must resolve it too in case the
  // temporary folder is reached through a link.
  EXPECT_EQ(loaded.error(), "The folder " + fs::canonical(folder).string() +
                                " can be written by other users; remove that write access (chmod go-w).");
  const auto denied = std::make_error_code(std::errc::permission_denied);
  // Shows that update gives up before calling the change, not merely before writing its result.
  bool changed = false;
  const auto updated = config::update(file, [&](AppConfig&) { changed = true; }, trust);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error(), denied);
  EXPECT_FALSE(changed);
  config::save_last(file, saved_config(), inventory_of({Codec::h264}), trust);
  const auto saved = config::save(file, AppConfig{}, trust);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), denied);
  EXPECT_EQ(read_file(file), planted);
  EXPECT_FALSE(fs::exists(config::temporary_path(file)));

  ::chmod(folder.c_str(), 0755);  // mended: read as usual
  // Nothing but the folder's mode has changed since the refusal, so trust is judged afresh on each
  // load.
  const auto mended = config::load_trusted(file, trust);
  ASSERT_TRUE(mended.ok()) << mended.error();
  EXPECT_EQ(mended->invite, "plantedplantedplantedplant");
}

TEST_F(Settings, FileIsOwnerOnlyWhateverStoodThereBefore) {
  // With the mask cleared, the 0600 found below has to come from the save itself and not from the
  // mask the tests happen to run under.
  const mode_t old_mask = ::umask(0);
  // An existing world-readable settings file.
  write_file(path, "{}");
  // Writing into the existing file would keep its 0644, so the result must be a file created anew
  // with the narrow mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(config::save(path, AppConfig{}).ok());
  EXPECT_EQ(mode_of(path), 0600u);

  // A world-readable file at the temporary name.
  const fs::path tmp = config::temporary_path(path);
  // If the leftover were opened and reused, its 0644 would move to the settings path with the
  // rename.
  write_file(tmp, "left over");
  ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
  ASSERT_TRUE(config::save(path, AppConfig{}).ok());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), kDefaultText);

  // A symbolic link planted at the temporary name is neither followed nor kept.
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "precious");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  // Writing through this link would overwrite the victim, and renaming the link would leave the
  // settings path pointing at it. The checks below cover both, including that the victim's mode is
  // not narrowed.
  fs::create_symlink(victim, tmp);
  AppConfig record;
  record.invite = "abcdefghijklmnopqrstuvwxyz";
  ASSERT_TRUE(config::save(path, record).ok());
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(config::load(path), record);
  ::umask(old_mask);
}

TEST_F(Settings, FailedRenameKeepsTheOldFile) {
  // A file cannot be renamed over a folder, and the content inside keeps a plain removal from
  // clearing the way.
  fs::create_directories(path / "inner");  // a non-empty folder in place of the file
  EXPECT_FALSE(config::save(path, AppConfig{}).ok());
  EXPECT_TRUE(fs::is_directory(path / "inner"));
}

// A missing file counts as the default record, so the first update needs no earlier save.
TEST_F(Settings, UpdateOnAMissingFileWritesOnlyTheChange) {
  ASSERT_TRUE(config::update(path, [](AppConfig& c) { c.announce = protocol::AnnounceMode::chat; }).ok());
  AppConfig expected;
  expected.announce = protocol::AnnounceMode::chat;
  EXPECT_EQ(config::load(path), expected);
}

TEST_F(Settings, UpdateKeepsTheRestAndReplacesAnInvalidFile) {
  AppConfig record;
  record.invite = "abcdefghijklmnopqrstuvwxyz";
  record.chime = {false, 0.75f};
  ASSERT_TRUE(config::save(path, record).ok());
  ASSERT_TRUE(config::update(path, [](AppConfig& c) { c.announce = protocol::AnnounceMode::off; }).ok());
  record.announce = protocol::AnnounceMode::off;
  EXPECT_EQ(config::load(path), record);

  // Malformed text can be read, so it counts as default settings and is overwritten. A file that
  // cannot be read at all is treated differently, as the UnreadableSettings tests show.
  write_file(path, "not json");
  ASSERT_TRUE(config::update(path, [](AppConfig& c) { c.desktop_shortcut_asked = true; }).ok());
  AppConfig expected;
  expected.desktop_shortcut_asked = true;
  EXPECT_EQ(config::load(path), expected);
}

// What can stand at the settings path in place of a readable file. A FIFO is one that nobody opens: reading it
// must not wait for a writer.
enum class Unreadable { folder, fifo, locked_file };

// Also supplies the suffix of the test names below, so each text must be unique and hold only
// letters, digits and underscores.
void PrintTo(Unreadable u, std::ostream* os) {
  switch (u) {
    case Unreadable::folder: *os << "folder"; return;
    case Unreadable::fifo: *os << "fifo"; return;
    case Unreadable::locked_file: *os << "locked_file"; return;
  }
}

class UnreadableSettings : public Settings, public ::testing::WithParamInterface<Unreadable> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case Unreadable::folder: fs::create_directory(path); return;
      case Unreadable::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); return;
      case Unreadable::locked_file:
        // Permission bits do not stop root from reading, so the file would not be locked. Skipping
        // in SetUp also skips the test body.
        if (::geteuid() == 0) GTEST_SKIP() << "root reads anything";
        write_file(path, R"({"invite": "abcdefghijklmnopqrstuvwxyz"})");
        // Holds a valid record under mode 0, so a load that got through would give an invite and
        // not the default record.
        ASSERT_EQ(::chmod(path.c_str(), 0), 0);
        return;
    }
  }

  // Whatever stood at the path is still there, of its own kind.
  void expect_untouched() const {
    // Asks for the kind without opening anything, so it neither waits on the FIFO nor fails on the
    // locked file.
    const auto type = fs::symlink_status(path).type();
    switch (GetParam()) {
      case Unreadable::folder: EXPECT_EQ(type, fs::file_type::directory); break;
      case Unreadable::fifo: EXPECT_EQ(type, fs::file_type::fifo); break;
      case Unreadable::locked_file: EXPECT_EQ(type, fs::file_type::regular); break;
    }
    EXPECT_FALSE(fs::exists(config::temporary_path(path)));
  }
};

TEST_P(UnreadableSettings, LoadGivesTheDefaultRecordAtOnce) {
  // Opening a FIFO for reading normally waits until someone opens it for writing. The time limit
  // turns that wait into a failure.
  EXPECT_EQ(test_support::call_within([&] { return config::load(path); }, test_support::kPatience,
                                      "loading the settings"),
            AppConfig{});
  expect_untouched();
}

// Replacing something unreadable with defaults would lose whatever it holds, so update refuses
// before it calls the change. save_last has to hold back in the same way.
TEST_P(UnreadableSettings, UpdateAndSaveLastWriteNothing) {
  bool called = false;
  const bool updated = test_support::call_within(
      [&] { return config::update(path, [&](AppConfig&) { called = true; }).ok(); }, test_support::kPatience,
      "updating the settings");
  EXPECT_FALSE(updated);
  EXPECT_FALSE(called);
  expect_untouched();
  test_support::call_within([&] { config::save_last(path, saved_config(), inventory_of({Codec::h264})); },
                            test_support::kPatience, "saving the last configuration");
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnreadableSettings,
                         ::testing::Values(Unreadable::folder, Unreadable::fifo, Unreadable::locked_file),
                         [](const auto& info) {
                           std::ostringstream name;
                           PrintTo(info.param, &name);
                           return name.str();
                         });

// The settings path may be the user's own link to a file kept elsewhere: it is read through, and a save replaces
// the link with a file of its own.
TEST_F(Settings, ALinkToAFileIsReadThrough) {
  const fs::path kept = dir.path() / "kept.json";
  write_file(kept, R"({"announce": "chat"})");
  fs::create_symlink(kept, path);
  AppConfig expected;
  expected.announce = protocol::AnnounceMode::chat;
  EXPECT_EQ(config::load(path), expected);
  fs::remove(kept);
  EXPECT_EQ(config::load(path), AppConfig{});  // a link to nothing is a missing file
  // The link still dangles here. The rename replaces the link itself, so the new file stands at
  // the settings path and not where the link pointed.
  ASSERT_TRUE(config::update(path, [](AppConfig& c) { c.desktop_shortcut_asked = true; }).ok());
  EXPECT_FALSE(fs::is_symlink(path));
}

// A FIFO that nobody opens at the temporary name is removed, not opened and waited on.
TEST_F(Settings, AFifoAtTheTemporaryNameIsReplaced) {
  const fs::path tmp = config::temporary_path(path);
  // Opening a FIFO for writing normally waits for a reader, so the save must clear the name before
  // it creates its file.
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  AppConfig record;
  record.invite = "abcdefghijklmnopqrstuvwxyz";
  EXPECT_TRUE(test_support::call_within([&] { return config::save(path, record).ok(); }, test_support::kPatience,
                                        "saving the settings"));
  EXPECT_EQ(config::load(path), record);
  // Looks at the name itself, so it confirms that no entry of any kind is left there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}

// The configuration is stored as chosen, automatic included, and the codec it amounted to is
// stored beside it. restore needs that second value to tell whether a hand-set bitrate still fits.
// The last row keeps h264 although only h265 has an encoder, because an explicit choice is not
// replaced.
TEST_F(Settings, SaveLastStoresTheEffectiveCodec) {
  struct Case {
    CodecChoice choice;
    std::vector<Codec> codecs;
    Codec stored;
  };
  for (const Case& c : std::vector<Case>{{CodecChoice::automatic, {Codec::h264, Codec::h265}, Codec::h265},
                                         {CodecChoice::automatic, {}, Codec::h264},
                                         {CodecChoice::h264, {Codec::h265}, Codec::h264}}) {
    AppConfig before;
    before.invite = "abcdefghijklmnopqrstuvwxyz";
    // Starts each row from a record without a last configuration, so no row can pass on what the
    // previous one stored. The invite shows that the other members are kept.
    ASSERT_TRUE(config::save(path, before).ok());
    config::save_last(path, saved_config(c.choice), inventory_of(c.codecs));
    AppConfig after = config::load(path);
    EXPECT_EQ(after.invite, before.invite);
    EXPECT_EQ(after.last, saved_config(c.choice));
    EXPECT_EQ(after.last_codec, c.stored);
  }
}

// Both cycles load, change and save the whole record, so if they overlapped the later save would
// wipe out the earlier change. Repeating the race gives a bad interleaving more chances to appear.
TEST_F(Settings, ConcurrentCyclesKeepBothChanges) {
  const auto inv = inventory_of({Codec::h264});
  for (int round = 0; round < 10; ++round) {
    // Each round begins without a file, so a lost change shows as an unset member and cannot be
    // hidden by the previous round's result.
    fs::remove(path);
    // Holds both threads until the two have arrived, so the cycles start as close together as
    // possible. It is declared before the threads that use it and so outlives them.
    std::latch go(2);
    // Each cycle holds the file's lock: a cycle that never lets go fails the test rather than hanging it.
    test_support::BoundedThread announce(
        [&] {
          go.arrive_and_wait();
          (void)config::update(path, [](AppConfig& c) { c.announce = protocol::AnnounceMode::chat; });
        },
        "the announce cycle");
    test_support::BoundedThread last(
        [&] {
          go.arrive_and_wait();
          config::save_last(path, saved_config(), inv);
        },
        "the last-stream cycle");
    // Both threads must have finished before the file is read, or the check could see only the
    // first of the two saves.
    announce.join_within(std::chrono::seconds(30));
    last.join_within(std::chrono::seconds(30));
    AppConfig after = config::load(path);
    ASSERT_EQ(after.announce, protocol::AnnounceMode::chat) << "round " << round;
    ASSERT_EQ(after.last, saved_config()) << "round " << round;
  }
}

}  // namespace
