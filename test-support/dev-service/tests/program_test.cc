// The dev-service program as a child process: its address line, the /_dev/ scripting interface, and its end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <thread>

#include "client.h"
#include "process.h"
#include "test_support/poll.h"
#include "test_support/build_paths.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kProgram = std::string(CINDRAL_SUPPORT_BIN) + "/dev-service";

// The value of `key=` in the program's address line.
std::string field(const std::string& line, const std::string& key) {
  std::istringstream in(line);
  for (std::string word; in >> word;)
    if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
  return {};
}

std::uint16_t port_of(const std::string& url) { return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    child = devsvc::Child::spawn({kProgram, "--port", "0"}, {.stdin_pipe = true, .capture_stdout = true, .stderr_file = {}});
    auto line = child->read_line(10s);
    ASSERT_TRUE(line) << "no address line";
    address = *line;
    port = port_of(field(address, "http"));
  }
  std::optional<devsvc::Child> child;
  std::string address;
  std::uint16_t port = 0;
};

TEST_F(Program, PrintsItsLoopbackAddress) {
  EXPECT_EQ(field(address, "http").rfind("http://127.0.0.1:", 0), 0u) << address;
  EXPECT_TRUE(field(address, "ingest").empty());
}

TEST_F(Program, IsScriptedThroughItsAdminPaths) {
  EXPECT_EQ(devtest::http(port, "POST", "/_dev/create-answer?status=503", R"({"message":"busy"})").status, 200u);
  auto refused = devtest::http(port, "POST", "/api/sessions", R"({"invite":"abcdefghijklmnopqrstuvwxyz"})");
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.body, R"({"message":"busy"})");

  auto created = devtest::http(port, "POST", "/api/sessions", R"({"invite":"abcdefghijklmnopqrstuvwxyz"})");
  ASSERT_EQ(created.status, 201u);
  auto ids = json::parse(created.body);
  const std::string id = ids["id"];

  devtest::WsClient c(port, "/api/ws/" + id);
  ASSERT_TRUE(c.open()) << c.error();
  ASSERT_TRUE(c.send(json{{"type", "hello"}, {"role", "app"}, {"secret", ids["publishToken"]}, {"host", true}}.dump()));
  EXPECT_EQ(c.next()->text, R"({"type":"hello_ok"})");
  EXPECT_EQ(devtest::http(port, "POST", "/_dev/send?session=" + id, R"({"type":"start"})").status, 200u);
  EXPECT_EQ(c.next()->text, R"({"type":"start"})");
  EXPECT_EQ(devtest::http(port, "POST", "/_dev/close?code=4409").status, 200u);
  auto closed = c.next();
  ASSERT_TRUE(closed && closed->closed);
  EXPECT_EQ(closed->code, 4409);

  std::vector<json> records;
  test_support::poll_until(  // the record of the end may trail the client's view by a moment
      [&] {
        records = json_lines(devtest::http(port, "GET", "/_dev/received?session=" + id).body);
        return !records.empty() && records.back()["kind"] == "ended";
      },
      test_support::kPatience, 20ms);
  std::vector<std::string> kinds;
  for (const auto& r : records) kinds.push_back(r["kind"]);
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "opened");
  EXPECT_EQ(kinds[1], "text");
  EXPECT_EQ(json::parse(records[1]["data"].get<std::string>())["type"], "hello");
  EXPECT_EQ(kinds.back(), "ended");
  EXPECT_EQ(json_lines(devtest::http(port, "GET", "/_dev/requests").body).size(), 2u);

  EXPECT_EQ(devtest::http(port, "POST", "/_dev/refuse-upgrade?status=99").status, 400u);
  EXPECT_EQ(devtest::http(port, "POST", "/_dev/nothing").status, 404u);
}

TEST_F(Program, EndsWhenStandardInputCloses) {
  child->close_stdin();
  EXPECT_EQ(child->wait_for(5s), 0);
}

TEST_F(Program, EndsOnSigterm) {
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait_for(5s), 0);
}

// Whether pid names a live process (a zombie that no one reaps counts as gone).
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] != 'Z';
}

TEST(ProgramParent, EndsWhenItsParentEnds) {
  auto shell = devsvc::Child::spawn({"sh", "-c", "\"$0\" --port 0 --ignore-stdin & echo pid=$!; wait", kProgram},
                                    {.stdin_pipe = false, .capture_stdout = true, .stderr_file = {}});
  pid_t pid = 0;
  bool listening = false;
  while (!(pid && listening)) {
    auto line = shell.read_line(10s);
    ASSERT_TRUE(line);
    if (line->rfind("pid=", 0) == 0) pid = std::stoi(line->substr(4));
    if (line->rfind("dev-service ", 0) == 0) listening = true;
  }
  ASSERT_TRUE(alive(pid));
  shell.signal(SIGKILL);
  ASSERT_TRUE(shell.wait_for(5s));
  EXPECT_TRUE(test_support::poll_until([&] { return !alive(pid); }, test_support::kPatience, 20ms));
}

TEST(ProgramFlags, RefusesUnknownFlagsAndBadPorts) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"--port", "70000"}, {"--port"},
                                        {"--ingest-port", "0"}}) {
    args.insert(args.begin(), kProgram);
    auto r = devsvc::run(args, 5s);
    EXPECT_EQ(r.status, 2) << args[1];
  }
}

}  // namespace
