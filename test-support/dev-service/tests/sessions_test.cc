// Session creation: fresh sessions, refusals of bad invites and bodies, and scripted answers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "client.h"
#include "service.h"

namespace {

using nlohmann::json;

// What the app accepts as an identifier: 1 to 64 letters, digits, "_" and "-".
bool well_formed(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

constexpr const char* kInvite = "abcdefghijklmnopqrstuvwxyz";  // 26 characters of a-z

std::string invite_body(const std::string& invite) { return json{{"invite", invite}, {"version", "0.5.0"}}.dump(); }

class SessionCreation : public ::testing::Test {
 protected:
  devtest::HttpAnswer post(std::string body) { return devtest::http(svc.port(), "POST", "/api/sessions", std::move(body)); }
  devsvc::Service svc;
};

TEST_F(SessionCreation, GivesAFreshWellFormedSessionForEveryValidInvite) {
  std::set<std::string> ids;
  for (const char* invite : {kInvite, "234567abcdefghijklmnopqrst"}) {
    auto answer = post(invite_body(invite));
    ASSERT_EQ(answer.status, 201u) << answer.body;
    auto j = json::parse(answer.body);
    for (const char* key : {"id", "hostKey", "publishToken"}) {
      ASSERT_TRUE(j[key].is_string()) << key;
      EXPECT_TRUE(well_formed(j[key])) << j[key];
    }
    ids.insert(j["id"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 2u);
  ASSERT_EQ(svc.sessions().size(), 2u);
  auto requests = svc.create_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(json::parse(requests[0].body)["version"], "0.5.0");
  EXPECT_EQ(requests[0].status, 201u);
  EXPECT_LE(requests[0].at, requests[1].at);
}

TEST_F(SessionCreation, RefusesInvitesAndBodiesItCannotAccept) {
  struct Case {
    std::string body;
    unsigned status;
  };
  const Case cases[] = {
      {invite_body("abcdefghijklmnopqrstuvwxy"), 401},    // 25 characters
      {invite_body("abcdefghijklmnopqrstuvwxyz2"), 401},  // 27 characters
      {invite_body("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), 401},   // capitals
      {invite_body("abcdefghijklmnopqrstuvwxy1"), 401},   // 1 is not base32
      {"not json", 400},
      {R"({"version":"0.5.0"})", 400},
      {R"({"invite":42})", 400},
      {R"(["abcdefghijklmnopqrstuvwxyz"])", 400},
  };
  for (const auto& c : cases) {
    auto answer = post(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_TRUE(json::parse(answer.body, nullptr, false).contains("message")) << c.body;
  }
  EXPECT_TRUE(svc.sessions().empty());
}

TEST_F(SessionCreation, ScriptedAnswersComeFirstAndInOrder) {
  svc.script_create(devsvc::refused(429, "Too many streams right now."));
  svc.script_create(devsvc::refused(503));
  svc.script_create({200, "not json", std::nullopt, {}});
  svc.script_create(devsvc::created({"bad.id", "hk", std::string(65, 't')}));
  svc.script_create(devsvc::refused(401, "no"));

  auto a = post(invite_body(kInvite));
  EXPECT_EQ(a.status, 429u);
  EXPECT_EQ(json::parse(a.body)["message"], "Too many streams right now.");
  auto b = post(invite_body(kInvite));
  EXPECT_EQ(b.status, 503u);
  EXPECT_EQ(b.body, "{}");
  auto c = post("whatever the body");
  EXPECT_EQ(c.status, 200u);
  EXPECT_EQ(c.body, "not json");
  auto d = post(invite_body(kInvite));
  EXPECT_EQ(d.status, 201u);
  EXPECT_EQ(json::parse(d.body)["id"], "bad.id");
  EXPECT_EQ(json::parse(d.body)["publishToken"], std::string(65, 't'));
  EXPECT_EQ(post(invite_body(kInvite)).status, 401u);
  // The script is used up: back to fresh sessions.
  EXPECT_EQ(post(invite_body(kInvite)).status, 201u);
  EXPECT_EQ(svc.sessions().size(), 2u);  // the scripted one and the fresh one
}

TEST_F(SessionCreation, ScriptedDelayHoldsTheAnswerBack) {
  auto slow = devsvc::refused(503, "later");
  slow.delay = std::chrono::milliseconds(300);
  svc.script_create(slow);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(post(invite_body(kInvite)).status, 503u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(SessionCreation, AnswersOtherMethodsAndPathsWithErrors) {
  EXPECT_EQ(devtest::http(svc.port(), "GET", "/api/sessions").status, 405u);
  EXPECT_EQ(devtest::http(svc.port(), "POST", "/api/nothing").status, 404u);
  EXPECT_EQ(devtest::http(svc.port(), "GET", "/unknown-session").status, 404u);
}

TEST_F(SessionCreation, ServesAControlPageForKnownSessions) {
  svc.add_session({"s1", "hk", "tok"});
  auto page = devtest::http(svc.port(), "GET", "/s1");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("/_dev/send?session="), std::string::npos);
}

TEST_F(SessionCreation, ControlPageEscapesAScriptedId) {
  svc.add_session({R"(x"<script><b>)", "hk", "tok"});
  auto page = devtest::http(svc.port(), "GET", "/x%22%3Cscript%3E%3Cb%3E");
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.body.find("<b>"), std::string::npos);
  EXPECT_NE(page.body.find("x&quot;&lt;script&gt;&lt;b&gt;"), std::string::npos);
  EXPECT_NE(page.body.find(R"("x\"\u003cscript>\u003cb>")"), std::string::npos) << page.body;
}

}  // namespace
