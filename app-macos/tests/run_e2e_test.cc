// The built program end to end against an in-process development service: headless sessions, signals, a
// rejected invite, and one live stream through the real transmitter, FFmpeg and relay to the TLS ingest. Then the
// program where another user of the machine could have written its files: a settings file planted in the per-user
// folder of the shared temporary folder (HOME unset), support folders left open by a umask of 000, and a support
// folder of someone else's holding an FFmpeg of theirs. Another user is a second uid (chown, setpriv).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_dir.h"
#include "app_process.h"
#include "mac/shell/carried.h"
#include "service.h"
#include "test_support/command.h"
#include "test_support/poll.h"
#include "test_support/build_paths.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AppDir;
using testing_support::AppProcess;
using testing_support::kInvite;
using testing_support::Launch;

// Every wait below ends as soon as the program gets there; the limit only stops a hang.
constexpr auto kRunLimit = test_support::kEndToEndPatience;

std::vector<std::string> headless(std::vector<std::string> env) {
  env.insert(env.begin(), "TESSARO_HEADLESS=1");
  return env;
}

TEST(RunE2e, HeadlessSessionRunsUntilTheServiceEndsIt) {
  devsvc::Service svc;
  AppDir dir("ended");
  dir.store_invite(kInvite);
  AppProcess program(Launch{{}, headless(dir.env(svc.base_url()))});

  auto request = svc.wait_for_create_request(kRunLimit);
  ASSERT_TRUE(request) << program.err();
  EXPECT_NE(request->body.find(kInvite), std::string::npos);
  ASSERT_TRUE(svc.wait_for_message("hello", kRunLimit)) << program.err();
  ASSERT_TRUE(svc.wait_for_message("inventory", kRunLimit)) << program.err();
  ASSERT_TRUE(svc.wait_for_message("state", kRunLimit)) << program.err();

  svc.send(R"({"type":"ended","reason":"app_closed"})");
  EXPECT_EQ(program.wait(kRunLimit), 0) << program.err();
  EXPECT_NE(program.out().find("\nevent {"), std::string::npos) << program.out();
}

TEST(RunE2e, SigtermEndsTheSessionWithCodeZero) {
  devsvc::Service svc;
  AppDir dir("sigterm");
  dir.store_invite(kInvite);
  AppProcess program(Launch{{}, headless(dir.env(svc.base_url()))});
  ASSERT_TRUE(svc.wait_for_message("state", kRunLimit)) << program.err();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(kRunLimit), 0) << program.err();
  EXPECT_TRUE(svc.wait_for_message("end", kRunLimit));
}

TEST(RunE2e, RejectedInviteIsForgottenAndAskedForAgain) {
  devsvc::Service svc;
  svc.script_create(devsvc::refused(401));
  AppDir dir("rejected");
  dir.store_invite(kInvite);
  AppProcess program(Launch{{}, headless(dir.env(svc.base_url()))});
  ASSERT_TRUE(svc.wait_for_create_request(kRunLimit)) << program.err();
  // The prompt reads standard input, which stays open and silent: the program waits there.
  ASSERT_TRUE(program.wait_for_output("Invite:", kRunLimit)) << program.out();
  EXPECT_NE(program.out().find("That invite was not accepted. Paste it again."), std::string::npos) << program.out();
  EXPECT_EQ(program.wait(0ms), std::nullopt);
  EXPECT_EQ(dir.settings().find(kInvite), std::string::npos) << dir.settings();
}

// A text message from the program whose "type" is `type` and whose text holds `piece`, from log position `from`.
std::optional<devsvc::Received> wait_for(const devsvc::Service& svc, std::string_view type, std::string_view piece,
                                         std::size_t from, std::chrono::milliseconds limit) {
  return svc.wait_for(
      [&](const devsvc::Received& r) {
        return devsvc::message_type(r) == type && r.data.find(piece) != std::string::npos;
      },
      limit, from);
}

std::size_t count(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

using test_support::output_of;

// Headless mode of a bundle, with the FFmpeg the build carries: the invite arrives on standard input, a
// configuration as a command line, start and stop from the service; the stream reaches the TLS ingest.
TEST(RunE2e, HeadlessBundleStreamsToTheIngestAndLeavesWithCodeZero) {
  AppDir dir("live");
  devsvc::Service svc({.port = 0, .ingest = devsvc::IngestOptions{.output = dir.path / "got.mkv"}});
  ASSERT_TRUE(svc.next_receiver_ready(kRunLimit));
  std::vector<std::string> env;
  for (auto& e : headless(dir.env(svc.base_url(), "127.0.0.1:" + std::to_string(*svc.ingest_port())))) {
    if (!e.starts_with("TESSARO_FFMPEG=")) env.push_back(e);
  }
  AppProcess program(Launch{{}, env, false, dir.bundle()});

  ASSERT_TRUE(program.wait_for_output("  Invite: ", kRunLimit)) << program.out() << program.err();
  EXPECT_EQ(program.out().find("Cindral for Mac is now an app"), std::string::npos) << "no terminal-mode warning";
  program.type(std::string(kInvite) + "\n");
  program.type(R"({"type":"configure","config":{"source":{"type":"monitor","index":0},"codec":"h264",)"
               R"("resolution":720,"fps":30,"bitrateKbps":2000,"microphone":false,"exclusions":[]}})"
               "\n");
  const auto configured = wait_for(svc, "state", R"("resolution":720,"fps":30)", 0, kRunLimit);
  ASSERT_TRUE(configured) << program.out() << program.err();

  svc.send(R"({"type":"start"})");
  const auto live = wait_for(svc, "state", R"("state":"streaming")", configured->seq, kRunLimit);
  ASSERT_TRUE(live) << program.out() << program.err();
  EXPECT_NE(live->data.find(R"("codec":"h264")"), std::string::npos) << live->data;
  ASSERT_TRUE(wait_for(svc, "stats", R"("encoder":"libx264")", live->seq, kRunLimit)) << program.err();
  svc.send(R"({"type":"stop"})");
  ASSERT_TRUE(wait_for(svc, "state", R"("state":"stopped")", live->seq, kRunLimit)) << program.err();
  svc.send(R"({"type":"ended","reason":"app_closed"})");
  ASSERT_EQ(program.wait(kRunLimit), 0) << program.out() << program.err();

  // The events, in the order they happened.
  const std::string out = program.out(), err = program.err();
  const auto at = [&](std::string_view piece, std::size_t from = 0) { return out.find(piece, from); };
  const auto streaming = at(R"(event {"type":"state","state":"streaming","codec":"h264")");
  ASSERT_NE(streaming, std::string::npos) << out;
  EXPECT_LT(at(R"(event {"type":"inventory",)"), streaming);
  const auto stats = at(R"(event {"type":"stats","encoder":"libx264",)", streaming);
  ASSERT_NE(stats, std::string::npos) << out;
  const auto stopped = at(R"(event {"type":"state","state":"stopped")", stats);
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_NE(at("event {\"type\":\"ended\",\"reason\":\"app_closed\"}\n", stopped), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);

  // The session's secrets: the host key only in the control page address, the publish token nowhere.
  const auto sessions = svc.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto& ids = sessions[0];
  const std::string control = svc.base_url() + "/" + ids.id + "#" + ids.host_key;
  EXPECT_EQ(count(out, ids.host_key), 1u) << out;
  EXPECT_NE(out.find("  Control page  " + control + "\n"), std::string::npos) << out;
  EXPECT_EQ(count(out + err, ids.publish_token), 0u);
  EXPECT_EQ(count(err, ids.host_key), 0u) << err;
  const auto tools = dir.tools_log(1);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["argv"], nlohmann::json({"/usr/bin/open", control}));

  // The carried FFmpeg was written out and used; what reached the ingest is the configured stream.
  const fs::path support = dir.path / "home/Library/Application Support/tessaro";
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(support)) written.push_back(entry.path().filename().string());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].starts_with("ffmpeg-")) << written[0];
  const auto ingest = svc.wait_for_ingest(kRunLimit);
  ASSERT_TRUE(ingest);
  EXPECT_GT(ingest->bytes_in, 10'000u);
  EXPECT_NE(ingest->request.find("/" + ids.id), std::string::npos) << ingest->request;
  EXPECT_EQ(output_of("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                      ingest->output.string() + "'"),
            "h264,1280,720\n");
}

// A settings file named without a folder, kept in the folder the program starts in, and a TMPDIR naming a folder
// that is not there: a Direct start runs MediaMTX with its files in a folder of this user's own in "/tmp", the
// stream goes live, and the session ends as asked, with every file of that MediaMTX gone.
TEST(RunE2e, DirectWithABareSettingsPathAndAMissingTmpdirStreamsFromTmp) {
  devsvc::Service svc;
  AppDir dir("bare-settings");
  std::ofstream(dir.path / "cfg.json") << nlohmann::json{{"invite", kInvite}}.dump() << "\n";
  std::vector<std::string> env = headless(dir.env(svc.base_url()));
  env.insert(env.end(), {"TESSARO_CONFIG=cfg.json", "TMPDIR=" + (dir.path / "missing").string(),
                         "TESSARO_MEDIAMTX=" + std::string(CINDRAL_SUPPORT_BIN) + "/mediamtx-standin",
                         "TESSARO_DIRECT_LOOPBACK=1"});
  const std::string cindral = (fs::path(CINDRAL_BINARY_DIR) / "app-macos/cindral").string();
  AppProcess program(Launch{{"-c", "cd \"$0\" && exec \"$1\"", dir.path.string(), cindral}, env, false, "/bin/sh"});
  program.type(R"({"type":"configure","config":{"source":{"type":"monitor","index":0},"codec":"h264",)"
               R"("resolution":720,"fps":30,"bitrateKbps":2000,"microphone":false,"exclusions":[],)"
               R"("transport":"direct"}})"
               "\n");
  const auto configured = wait_for(svc, "state", R"("transport":"direct")", 0, kRunLimit);
  ASSERT_TRUE(configured) << program.out() << program.err();

  svc.send(R"({"type":"start"})");
  const auto live = wait_for(svc, "state", R"("state":"streaming")", configured->seq, kRunLimit);
  ASSERT_TRUE(live) << program.out() << program.err();
  const fs::path files = "/tmp/cindral-mediamtx-" + std::to_string(::geteuid());
  const fs::path config = files / ("mediamtx-" + std::to_string(program.pid()) + ".yml");
  EXPECT_TRUE(fs::is_regular_file(config)) << config;

  svc.send(R"({"type":"ended","reason":"app_closed"})");
  ASSERT_EQ(program.wait(kRunLimit), 0) << program.out() << program.err();
  EXPECT_EQ(program.err().find("fatal"), std::string::npos) << program.err();
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(fs::exists(files / ("mediamtx-" + std::to_string(program.pid()) + ".pid")));
}

using test_support::kOtherUser;
constexpr const char* kPlantedInvite = "plantedplantedplantedplant";

// A warning line as the program prints it.
std::string warning_line(std::string_view text) { return "  ! " + std::string(text) + "\n"; }

void chown_all(const fs::path& top, uid_t uid) {
  ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0) << top;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

// A support folder with a settings file that holds an invite, a configuration of the second monitor with the
// microphone on, and an announcement mode, below `base`.
void plant_settings(const fs::path& base) {
  const fs::path support = base / "Library/Application Support/tessaro";
  fs::create_directories(support);
  test_support::write_file(support / "config.json",
                           std::string(R"({"invite":")") + kPlantedInvite +
                               R"(","last":{"source":{"type":"monitor","index":1},"codec":"h264","resolution":720,)"
                               R"("fps":30,"bitrateKbps":2000,"microphone":true,"exclusions":[]},"announce":"chat"})");
}

// With HOME unset the support folder lies in a per-user folder of the shared temporary folder. One that another
// user could have planted is not read: one warning for the run says which folder and why, and the invite is asked
// for (again after a renewal) instead of the planted one being used; its configuration and mode are not restored.
TEST(RunTrust, APlantedPrivateRootIsNotReadAndTheInviteIsAskedFor) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& elsewhere)> plant;
  };
  const Case cases[] = {
      {"owned by another user",
       [](const fs::path& root, const fs::path&) {
         plant_settings(root);
         ::chmod(root.c_str(), 0700);
         chown_all(root, kOtherUser);
       }},
      {"ours, open to all",
       [](const fs::path& root, const fs::path&) {
         plant_settings(root);
         ::chmod(root.c_str(), 0777);
       }},
      {"a link",
       [](const fs::path& root, const fs::path& elsewhere) {
         plant_settings(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         chown_all(elsewhere, kOtherUser);
         fs::create_directory_symlink(elsewhere, root);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devsvc::Service svc;
    AppDir dir("planted-root");
    const fs::path temp = dir.path / "tmp";
    fs::create_directory(temp);
    ::chmod(temp.c_str(), 01777);
    const fs::path root = temp / ("cindral-" + std::to_string(::getuid()));
    c.plant(root, temp / "elsewhere");
    auto env = headless(dir.env(svc.base_url()));
    env.insert(env.end(), {"HOME", "TESSARO_CONFIG", "TMPDIR=" + temp.string()});
    AppProcess program(Launch{{}, env});

    // Asked for the invite, or a session on the planted one: whichever comes first.
    test_support::poll_until(
        [&] { return program.out().find("Invite:") != std::string::npos || !svc.create_requests().empty(); },
        kRunLimit, std::chrono::milliseconds(10));
    ASSERT_TRUE(svc.create_requests().empty()) << "a session on the planted invite: " << program.out();
    ASSERT_TRUE(program.wait_for_output("Invite:", std::chrono::milliseconds(0))) << program.out() << program.err();
    const std::string told = warning_line("The folder " + root.string() + " is not private to this user.");
    program.type(std::string(kInvite) + "\n");
    const auto request = svc.wait_for_create_request(kRunLimit);
    ASSERT_TRUE(request) << program.out() << program.err();
    EXPECT_NE(request->body.find(kInvite), std::string::npos) << request->body;
    const auto state = svc.wait_for_message("state", kRunLimit);
    ASSERT_TRUE(state) << program.out() << program.err();
    EXPECT_NE(state->data.find(R"("microphone":false)"), std::string::npos) << state->data;
    EXPECT_FALSE(svc.wait_for_message("announce", std::chrono::milliseconds(0))) << "no remembered mode";

    // A renewal reloads the settings: still not read, the invite asked for again, no second warning.
    const std::size_t asked = program.out().size();
    svc.send(R"({"type":"ended","reason":"expired"})");
    ASSERT_TRUE(program.wait_for_output("Invite:", kRunLimit, asked)) << program.out() << program.err();
    EXPECT_EQ(count(program.out(), told), 1u) << program.out();
    EXPECT_EQ(svc.create_requests().size(), 1u);
  }
}

// Gives the invite and a 720p30 H.264 configuration, then starts the stream. True once it is live and FFmpeg
// reports statistics; false when `stop` holds first (or time runs out).
bool stream_live(AppProcess& program, devsvc::Service& svc, const std::function<bool()>& stop) {
  program.type(std::string(kInvite) + "\n");
  program.type(R"({"type":"configure","config":{"source":{"type":"monitor","index":0},"codec":"h264",)"
               R"("resolution":720,"fps":30,"bitrateKbps":2000,"microphone":false,"exclusions":[]}})"
               "\n");
  const auto configured = wait_for(svc, "state", R"("resolution":720,"fps":30)", 0, kRunLimit);
  EXPECT_TRUE(configured) << program.out() << program.err();
  if (!configured) return false;
  svc.send(R"({"type":"start"})");
  bool live = false;
  test_support::poll_until(
      [&] {
        live = wait_for(svc, "stats", R"("encoder":"libx264")", configured->seq, std::chrono::milliseconds(0))
                   .has_value();
        return live || stop();
      },
      kRunLimit, std::chrono::milliseconds(20));
  return live;
}

// Under a umask of 000 on a fresh home, the folders the program makes can be written by nobody else, so the carried
// FFmpeg is written out and streamed from there.
TEST(RunTrust, UnderUmaskZeroTheFoldersMadeAreClosedAndTheCarriedFfmpegStreams) {
  AppDir dir("umask");
  devsvc::Service svc({.port = 0, .ingest = devsvc::IngestOptions{.output = dir.path / "got.mkv"}});
  ASSERT_TRUE(svc.next_receiver_ready(kRunLimit));
  std::vector<std::string> env;
  for (auto& e : headless(dir.env(svc.base_url(), "127.0.0.1:" + std::to_string(*svc.ingest_port())))) {
    if (!e.starts_with("TESSARO_FFMPEG=")) env.push_back(e);
  }
  Launch launch{{}, env};
  launch.umask = 0;
  AppProcess program(launch);

  ASSERT_TRUE(program.wait_for_output("Invite:", kRunLimit)) << program.out() << program.err();
  const fs::path library = dir.path / "home/Library", support = library / "Application Support/tessaro";
  for (const auto& made : {library, library / "Application Support", support}) {
    EXPECT_EQ(test_support::mode_of(made) & 022, 0u) << made;
  }
  EXPECT_EQ(program.out().find("Could not write ffmpeg"), std::string::npos) << program.out();
  EXPECT_TRUE(stream_live(program, svc, [] { return false; })) << program.out() << program.err();
  EXPECT_TRUE(fs::exists(support / ("ffmpeg-" + std::to_string(carried::ffmpeg().size()))));
}

// A support folder of another user's, open to all, holding an FFmpeg of theirs that they swap in again while the
// program runs: nothing is run from it. The program says which folder and why, and streams with the FFmpeg it
// finds after it (the Homebrew one, which only root could have put there).
TEST(RunTrust, ASupportFolderOthersCanWriteRunsNothingFromIt) {
  AppDir dir("others-support");
  const std::string install = "'" + std::string(CINDRAL_SUPPORT_BIN) + "/standin-tools' install '" +
                              (dir.path / "root").string() + "' /usr/bin/ffmpeg";
  ASSERT_EQ(std::system(install.c_str()), 0);
  devsvc::Service svc({.port = 0, .ingest = devsvc::IngestOptions{.output = dir.path / "got.mkv"}});
  ASSERT_TRUE(svc.next_receiver_ready(kRunLimit));

  const fs::path home = dir.path / "home", support = home / "Library/Application Support/tessaro";
  const fs::path target = support / ("ffmpeg-" + std::to_string(carried::ffmpeg().size()));
  const fs::path marker = dir.path / "planted-ran", script = dir.path / "planted";
  test_support::write_file(script, "#!/bin/sh\necho ran >> '" + marker.string() + "'\nexit 1\n");
  ::chmod(script.c_str(), 0755);
  fs::create_directories(support);
  for (const auto& reached : {dir.path, home}) ::chmod(reached.c_str(), 0755);  // the other user reaches the folder
  fs::copy_file(script, target);
  chown_all(support, kOtherUser);
  ::chmod(support.c_str(), 0777);

  std::vector<std::string> env;
  for (auto& e : headless(dir.env(svc.base_url(), "127.0.0.1:" + std::to_string(*svc.ingest_port())))) {
    if (!e.starts_with("TESSARO_FFMPEG=")) env.push_back(e);
  }
  AppProcess program(Launch{{}, env});
  ASSERT_TRUE(program.wait_for_output("Invite:", kRunLimit)) << program.out() << program.err();
  // While the program waits, the other user renames their script over the name again.
  const std::string swap = "setpriv --reuid=" + std::to_string(kOtherUser) + " --regid=" + std::to_string(kOtherUser) +
                           " --clear-groups sh -c \"cp '" + script.string() + "' '" + (support / "swap").string() +
                           "' && mv -f '" + (support / "swap").string() + "' '" + target.string() + "'\"";
  ASSERT_EQ(std::system(swap.c_str()), 0);

  EXPECT_TRUE(stream_live(program, svc, [&] { return fs::exists(marker); })) << program.out() << program.err();
  EXPECT_FALSE(fs::exists(marker)) << "the planted FFmpeg ran";
  EXPECT_NE(program.out().find(warning_line("Could not write ffmpeg to " + support.string() + ": The folder " +
                                       fs::canonical(support).string() +
                                       " belongs to another user; remove it or make it yours (chown).")),
            std::string::npos)
      << program.out();
}

}  // namespace
