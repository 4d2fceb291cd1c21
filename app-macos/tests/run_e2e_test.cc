// The built program end to end against an in-process development service: headless sessions, signals, a
// rejected invite, and one live stream through the real transmitter, FFmpeg and relay to the TLS ingest.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_dir.h"
#include "app_process.h"
#include "service.h"
#include "test_support/command.h"
#include "test_support/poll.h"
#include "test_support/build_paths.h"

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

}  // namespace
