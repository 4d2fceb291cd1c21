// The stand-in as a process: what the application's Direct mode relies on, and the fault modes tests choose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "standin_fixture.h"
#include "test_support/poll.h"
#include "test_support/sockets.h"

namespace {

using namespace standin_test;
using json = nlohmann::json;
using Faults = std::map<std::string, std::string>;
using ::testing::HasSubstr;
using ::testing::Not;

// Without a second argument the local user's credentials are sent; passing std::nullopt makes an
// anonymous request.
Call get(const std::string& url, std::optional<std::pair<std::string, std::string>> basic = local_user()) {
  Call c;
  c.url = url;
  c.basic = std::move(basic);
  return c;
}

Call offer(const Standin& s, const std::string& path, std::string type = "application/sdp") {
  Call c;
  c.method = "POST";
  c.url = s.webrtc(path + "/whep");
  c.basic = local_user();
  c.headers = {"Content-Type: " + type};
  c.body = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  return c;
}

// `location` is the path from the Location header with its leading slash, which is cut off because
// webrtc() adds one: "/sess/whep/x" becomes "sess/whep/x". An empty string would make substr()
// throw.
Call remove(const Standin& s, const std::string& location) {
  Call c;
  c.method = "DELETE";
  c.url = s.webrtc(location.substr(1));
  c.basic = local_user();
  return c;
}

// Both lists go through the same table of callers: no credentials, a wrong password, a valid user
// without the API permission, and the local user. The valid user without permission gets 401 as
// well, not 403.
TEST(Standin, ServesTheListsOnlyToTheLocalUser) {
  Standin s;
  ASSERT_TRUE(s.ready()) << s.out();
  struct Case {
    std::optional<std::pair<std::string, std::string>> basic;
    long status;
  } cases[] = {
      {std::nullopt, 401},
      {std::pair<std::string, std::string>{"local", "wrong"}, 401},
      {std::pair<std::string, std::string>{"app", Standin::kToken}, 401},  // may publish, not use the API
      {local_user(), 200},
  };
  for (const char* list : {"v3/paths/list", "v3/webrtcsessions/list?itemsPerPage=1000"}) {
    for (const auto& c : cases) {
      Answer a = http(get(s.api(list), c.basic));
      EXPECT_EQ(a.status, c.status) << list;
      if (a.status == 401) {
        // Header names are stored in lower case by the HTTP helper, so they must be looked up that
        // way.
        EXPECT_THAT(a.headers["www-authenticate"], HasSubstr("Basic"));
      }
    }
    json body = json::parse(http(get(s.api(list))).body);
    EXPECT_TRUE(body["items"].is_array());
    EXPECT_TRUE(body["items"].empty());
    EXPECT_TRUE(body.contains("itemCount"));  // a member the application does not read
  }
  EXPECT_EQ(s.stop(), 0);
  EXPECT_EQ(s.out(), "");  // nothing at level warn
  EXPECT_EQ(s.err(), "");
}

TEST(Standin, RefusesAnUnknownKeyWithOneErrorLine) {
  Ports p = free_ports();
  // The added line starts in the first column, so it closes the `paths` block and is read as a
  // top-level key.
  std::string config = config_text(p, "t", "s") + "rtspsAddress: :8322\n";
  Standin s(Faults{}, config);
  EXPECT_EQ(s.exit_code(), 1);
  const std::string out = s.out();
  // MatchesRegex has to match the whole output, and the pattern allows a line end only as its last
  // character, so a second line would fail the test.
  EXPECT_THAT(out, ::testing::MatchesRegex("ERR: [^\n]*rtspsAddress[^\n]*\n"));
}

// One of the four ports, by its place in `Ports`, and its transport.
uint16_t& port_at(Ports& p, int which) { return which == 0 ? p.api : which == 1 ? p.rtsp : which == 2 ? p.webrtc : p.udp; }
// The held socket must use the transport of the address it blocks: a TCP socket does not keep a
// UDP socket from binding the same port number.
test_support::Transport transport_at(int which) {
  return which == 3 ? test_support::Transport::udp : test_support::Transport::tcp;
}

TEST(Standin, ReportsABusyAddress) {
  // Any of the four addresses, held by another socket, stops the start.
  for (int which = 0; which < 4; ++which) {
    test_support::HeldPort held(transport_at(which));
    Ports p = free_ports();
    // Only one address of the four is spoiled; the other three keep free ports, so the reported
    // failure can come from this one alone.
    port_at(p, which) = held.port();
    Standin s(Faults{}, config_text(p, "t", "s"));
    EXPECT_EQ(s.exit_code(), 1) << which;
    EXPECT_THAT(s.out(), HasSubstr("address already in use")) << which;
  }
}

// Another program may take a port between its choice and the stand-in's start: the fixture then starts the
// stand-in again on fresh ports, so a test waits for its own stand-in and not for the lost start.
TEST(StandinFixture, StartsAgainOnFreshPortsWhenAnotherProgramTookOne) {
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    test_support::HeldPort held(transport_at(which));
    // The ports for a start that must fail: three free ones and the held one.
    Ports first = free_ports();
    port_at(first, which) = held.port();
    {
      Standin s(Faults{}, {}, first);
      // Even indexes wait with ready() and odd ones with accepting(), so both ways of waiting are
      // tried against a lost start.
      ASSERT_TRUE(which % 2 == 0 ? s.ready() : s.accepting()) << s.out();
      Ports used = s.ports();
      EXPECT_NE(port_at(used, which), held.port());
      EXPECT_EQ(s.stop(), 0);
    }
    TempDir dir;
    int starts = 0;
    auto started = start_ready(
        [&](const Ports& p) {
          Ports used = p;
          // Only the first call writes the spoiled ports into the file; later calls use the ports
          // they are given. That makes the expected number of starts exactly two: one lost, one
          // good.
          if (++starts == 1) used = first;
          test_support::write_file(dir.file("m.yml"), config_text(used, Standin::kToken, Standin::kSecret));
          return std::vector<std::string>{support_program("mediamtx-standin"), dir.file("m.yml")};
        },
        dir.file("out"), dir.file("err"));
    ASSERT_TRUE(started) << test_support::read_file(dir.file("out"));
    EXPECT_EQ(starts, 2);
    EXPECT_NE(port_at(started->ports, which), held.port());
  }
}

// A stand-in that exits for any other reason is not started again, and the wait ends with it.
TEST(StandinFixture, AnExitThatLostNoPortEndsTheWait) {
  Standin s(Faults{{"EXIT_AT_ONCE", "1"}, {"EXIT_OUTPUT", "gone"}});
  EXPECT_FALSE(s.ready());
  EXPECT_FALSE(s.accepting());
  EXPECT_EQ(s.out(), "gone\n");
  // The whole log is compared, so a second start would show up as another line.
  EXPECT_EQ(s.log(), "start pid=" + std::to_string(s.pid()) + " config=" + s.config_path() + "\n");
}

TEST(Standin, AnswersWhepOffersForAPublishedPath) {
  // The path gets a pretend publisher from the fault setting, so offers can be answered without
  // running FFmpeg.
  Standin s(Faults{{"PUBLISHED", "sess"}});
  ASSERT_TRUE(s.ready());

  // The refusals come first, each with a single thing wrong: an unpublished path gives 404, a
  // wrong content type 400 and missing credentials 401.
  EXPECT_EQ(http(offer(s, "none")).status, 404);  // no publisher
  EXPECT_EQ(http(offer(s, "sess", "text/plain")).status, 400);
  Call anonymous = offer(s, "sess");
  anonymous.basic.reset();
  EXPECT_EQ(http(anonymous).status, 401);

  Answer a = http(offer(s, "sess"));
  ASSERT_EQ(a.status, 201);
  const std::string location = a.headers["location"];
  EXPECT_THAT(location, ::testing::StartsWith("/sess/whep/"));
  const std::string id = a.headers["id"];
  EXPECT_FALSE(id.empty());
  // The handle in the Location is what DELETE takes, while the id is what the session list shows.
  // If they were equal, code that mixes them up would still pass.
  EXPECT_NE(location.substr(location.rfind('/') + 1), id);  // the handle and the id are told apart
  EXPECT_THAT(a.body, ::testing::StartsWith("v=0\r\n"));
  EXPECT_EQ(a.headers["content-type"], "application/sdp");

  // The list must hold exactly one session, which also shows that the refused offers above created
  // none.
  json sessions = json::parse(http(get(s.api("v3/webrtcsessions/list"))).body);
  ASSERT_EQ(sessions["items"].size(), 1u);
  EXPECT_EQ(sessions["items"][0]["id"], id);
  EXPECT_EQ(sessions["items"][0]["state"], "read");
  EXPECT_EQ(sessions["items"][0]["path"], "sess");

  EXPECT_EQ(http(remove(s, location)).status, 200);
  // The first DELETE removed the session, so its handle is unknown the second time.
  EXPECT_EQ(http(remove(s, location)).status, 404);
  EXPECT_TRUE(json::parse(http(get(s.api("v3/webrtcsessions/list"))).body)["items"].empty());

  EXPECT_THAT(s.log(), HasSubstr("webrtc POST /sess/whep user=local type=application/sdp status=201\n"));
  EXPECT_THAT(s.log(), HasSubstr("webrtc DELETE " + location + " user=local status=200\n"));
  EXPECT_EQ(s.stop(), 0);
}

TEST(Standin, TakesAnRtspPublishFromFfmpegWithTheAppCredentials) {
  Standin s;
  ASSERT_TRUE(s.ready());
  // FFmpeg publishes until the paths list has shown the publish with its bytes, then is interrupted.
  Child ffmpeg(publish_command(s.rtsp(std::string("app:") + Standin::kToken, "sess"), std::nullopt), {}, "/dev/null",
               s.dir().file("ffmpeg"));
  uint64_t seen = 0;
  bool ready = false;
  const bool shown = test_support::poll_until(
      [&] {
        auto body = json::parse(http(get(s.api("v3/paths/list"))).body, nullptr, false);
        for (const auto& item : body["items"]) {
          // A path can be listed before any media has arrived, so the poll goes on until the byte
          // count is above zero. The ready flag is taken from that same item.
          if (item["name"] == "sess" && item["bytesReceived"].get<uint64_t>() > 0) {
            seen = item["bytesReceived"];
            ready = item["ready"];
          }
        }
        return seen != 0;
      },
      test_support::kPatience, std::chrono::milliseconds(20));
  ffmpeg.signal(SIGINT);
  const auto status = ffmpeg.wait_for(static_cast<int>(test_support::kPatience.count()));
  ASSERT_TRUE(shown) << test_support::read_file(s.dir().file("ffmpeg"));
  EXPECT_TRUE(ready);
  ASSERT_TRUE(status && status->exited) << "FFmpeg did not end on its interrupt";
  // FFmpeg ends with 255 when a signal such as SIGINT told it to stop.
  EXPECT_EQ(status->code, 255) << "not a clean end on the interrupt: " << test_support::read_file(s.dir().file("ffmpeg"));
  std::string log = s.log();
  // FFmpeg sends its credentials only after a challenge.
  const std::string uri = "rtsp://127.0.0.1:" + std::to_string(s.ports().rtsp) + "/sess";
  EXPECT_THAT(log, HasSubstr("rtsp ANNOUNCE " + uri + " user=- status=401\n"));
  EXPECT_THAT(log, HasSubstr("rtsp ANNOUNCE " + uri + " user=app status=200\n"));
  EXPECT_THAT(log, HasSubstr(" user=app status=200\n"));
  EXPECT_THAT(log, HasSubstr("rtsp RECORD"));
  // The pattern wants a first digit from 1 to 9, so a publish that closed without any bytes does
  // not match.
  EXPECT_THAT(log, ::testing::ContainsRegex("rtsp closed path=sess bytes=[1-9][0-9]*\n"));
  EXPECT_EQ(s.stop(), 0);
}

TEST(Standin, RefusesAnRtspPublishWithOtherCredentials) {
  Standin s;
  ASSERT_TRUE(s.ready());
  // The second pair is a real user with the right password, but one that has only the read and api
  // permissions. Publishing must fail for it just as for a wrong password.
  for (const std::string& creds : {std::string("app:wrong"), std::string("local:") + Standin::kSecret}) {
    EXPECT_NE(publish_with_ffmpeg(s.rtsp(creds, "sess"), s.dir().file("ffmpeg")), 0) << creds;
  }
  // The refusal has to come at ANNOUNCE, before any later step of the publish is reached.
  EXPECT_THAT(s.log(), Not(HasSubstr("RECORD")));
  EXPECT_THAT(s.log(), Not(HasSubstr("SETUP")));
  EXPECT_THAT(s.log(), HasSubstr("ANNOUNCE rtsp://127.0.0.1:" + std::to_string(s.ports().rtsp) + "/sess user=local status=401"));
  EXPECT_EQ(s.stop(), 0);
}

TEST(StandinFaults, ExitsAtOnceWithOrWithoutOutput) {
  {
    Standin s(Faults{{"EXIT_AT_ONCE", "1"}, {"EXIT_OUTPUT", "first\nlast words"}});
    EXPECT_EQ(s.exit_code(), 1);
    // The line break inside the value splits it into two lines, and the last line gets its own
    // line end.
    EXPECT_EQ(s.out(), "first\nlast words\n");
    // The start line is in the log even though the process exits right after reading its
    // configuration.
    EXPECT_EQ(s.log(), "start pid=" + std::to_string(s.pid()) + " config=" + s.config_path() + "\n");
  }
  {
    Standin s(Faults{{"EXIT_AT_ONCE", "1"}});
    EXPECT_EQ(s.exit_code(), 1);
    EXPECT_EQ(s.out(), "");
  }
}

TEST(StandinFaults, ExitsAfterTheGivenTime) {
  Standin s(Faults{{"EXIT_AFTER_MS", "300"}, {"EXIT_OUTPUT", "bye"}, {"EXIT_CODE", "3"}});
  // The wait is far longer than the 300 ms, so a slow machine does not fail the test. Code 3
  // differs from the default of 1, which shows that the setting took effect.
  EXPECT_EQ(s.exit_code(10000), 3);
  EXPECT_EQ(s.out(), "bye\n");
}

TEST(StandinFaults, PrintsTheCredentials) {
  for (const char* stream : {"stdout", "stderr"}) {
    Standin s(Faults{{"PRINT_SECRETS", stream}});
    ASSERT_TRUE(s.ready());
    // Only the chosen stream is read, so passwords printed on the other one would not satisfy the
    // test.
    std::string printed = std::string(stream) == "stdout" ? s.out() : s.err();
    EXPECT_THAT(printed, HasSubstr(Standin::kToken));
    EXPECT_THAT(printed, HasSubstr(Standin::kSecret));
    EXPECT_EQ(s.stop(), 0);
  }
}

TEST(StandinFaults, NeverReady) {
  {
    Standin s(Faults{{"NEVER_READY", "401"}});
    // Waiting with ready() would be no use here, since the paths list never answers 200 in this
    // mode.
    ASSERT_TRUE(s.accepting());
    EXPECT_EQ(http(get(s.api("v3/paths/list"))).status, 401);
    // The fault is limited to the paths list; the session list still answers normally.
    EXPECT_EQ(http(get(s.api("v3/webrtcsessions/list"))).status, 200);
    EXPECT_EQ(s.stop(), 0);
  }
  {
    Standin s(Faults{{"NEVER_READY", "hang"}});
    ASSERT_TRUE(s.accepting());
    Call c = get(s.api("v3/paths/list"));
    c.timeout_ms = 300;
    Answer a = http(c);
    EXPECT_EQ(a.status, 0);
    // Status 0 alone could also mean a refused connection. A duration close to the 300 ms limit
    // shows that the request was taken and left unanswered; the bound is a little lower to allow
    // for timer precision.
    EXPECT_GE(a.seconds, 0.25);
    EXPECT_EQ(s.stop(), 0);
  }
}

TEST(StandinFaults, SlowAnswers) {
  Standin s(Faults{{"SLOW", "whep:400"}, {"PUBLISHED", "sess"}});
  ASSERT_TRUE(s.ready());
  Answer a = http(offer(s, "sess"));
  EXPECT_EQ(a.status, 201);
  // The bounds sit just under the 400 ms delay to leave room for timer rounding. The paths list
  // must stay below the same bound, because the delay is set for WHEP offers alone.
  EXPECT_GE(a.seconds, 0.39);
  EXPECT_LT(http(get(s.api("v3/paths/list"))).seconds, 0.39);
  EXPECT_EQ(s.stop(), 0);
}

TEST(StandinFaults, MalformedLists) {
  // `missing` names the member that the fault leaves out of each item; an empty string means there
  // is none to check. The 500 rows still expect a body that parses as JSON.
  struct Case {
    const char* fault;
    const char* list;
    long status;
    bool parses;
    const char* missing;
  } cases[] = {
      {"paths-field", "v3/paths/list", 200, true, "bytesReceived"},
      {"paths-json", "v3/paths/list", 200, false, ""},
      {"paths-500", "v3/paths/list", 500, true, ""},
      {"sessions-field", "v3/webrtcsessions/list", 200, true, "state"},
      {"sessions-json", "v3/webrtcsessions/list", 200, false, ""},
      {"sessions-500", "v3/webrtcsessions/list", 500, true, ""},
  };
  for (const auto& c : cases) {
    // The published stream and the extra session give both lists at least one item, without which
    // a missing member could not be seen.
    Standin s(Faults{{"MALFORMED", c.fault}, {"PUBLISHED", "sess:77"}, {"SESSIONS", "1"}});
    // ready() waits for a 200 from the paths list, which the paths-500 row never gives.
    ASSERT_TRUE(s.accepting());
    Answer a = http(get(s.api(c.list)));
    EXPECT_EQ(a.status, c.status) << c.fault;
    // With exceptions turned off, a broken body gives a discarded value instead of throwing, so
    // the rows that expect broken JSON can be checked like the rest.
    json body = json::parse(a.body, nullptr, false);
    EXPECT_EQ(!body.is_discarded(), c.parses) << c.fault;
    if (*c.missing) {
      ASSERT_FALSE(body["items"].empty()) << c.fault;
      EXPECT_FALSE(body["items"][0].contains(c.missing)) << c.fault;
    }
  }
}

TEST(StandinFaults, MalformedWhepAnswers) {
  struct Case {
    const char* fault;
    const char* header;
    // Receives the value of the header named in the row. Looking up an absent header in the map
    // yields an empty string, so for the rows without an id or location a missing header and an
    // empty one count the same.
    std::function<bool(const std::string&)> expect;
  } cases[] = {
      {"whep-no-id", "id", [](const std::string& v) { return v.empty(); }},
      {"whep-long-id", "id", [](const std::string& v) { return v == std::string(65, 'b'); }},
      {"whep-no-location", "location", [](const std::string& v) { return v.empty(); }},
      {"whep-empty-location", "location", [](const std::string& v) { return v == "/sess/whep/"; }},
      {"whep-long-location", "location", [](const std::string& v) { return v == "/sess/whep/" + std::string(65, 'a'); }},
  };
  for (const auto& c : cases) {
    Standin s(Faults{{"MALFORMED", c.fault}, {"PUBLISHED", "sess"}});
    ASSERT_TRUE(s.ready());
    Answer a = http(offer(s, "sess"));
    // The status stays 201 in each of these cases, so the fault shows only in the headers.
    EXPECT_EQ(a.status, 201) << c.fault;
    EXPECT_TRUE(c.expect(a.headers[c.header])) << c.fault << ": " << a.headers[c.header];
  }
  // Unlike the cases above, this one refuses an otherwise valid offer, and the answer has no body.
  Standin s(Faults{{"WHEP_STATUS", "400"}, {"PUBLISHED", "sess"}});
  ASSERT_TRUE(s.ready());
  Answer a = http(offer(s, "sess"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "");
}

// The number after the colon in PUBLISHED becomes the byte count of the stream, so 1234 must come
// back unchanged in the paths list.
TEST(StandinFaults, ManySessionsWithDecoys) {
  Standin s(Faults{{"SESSIONS", "70"}, {"PUBLISHED", "sess:1234"}});
  ASSERT_TRUE(s.ready());
  json paths = json::parse(http(get(s.api("v3/paths/list"))).body);
  ASSERT_EQ(paths["items"].size(), 1u);
  EXPECT_EQ(paths["items"][0]["bytesReceived"], 1234);
  EXPECT_EQ(paths["items"][0]["ready"], true);
  json sessions = json::parse(http(get(s.api("v3/webrtcsessions/list?itemsPerPage=1000"))).body);
  // 70 extra sessions plus two decoys in front make 72. The first decoy reads a different path and
  // the second is in the state "new". Session many-n then sits at index n + 1: many-1 at 2 and
  // many-70 at 71.
  ASSERT_EQ(sessions["items"].size(), 72u);
  EXPECT_EQ(sessions["items"][0]["path"], "sess-other");
  EXPECT_EQ(sessions["items"][1]["state"], "new");
  EXPECT_EQ(sessions["items"][2]["id"], "many-1");
  EXPECT_EQ(sessions["items"][71]["id"], "many-70");
}

}  // namespace
