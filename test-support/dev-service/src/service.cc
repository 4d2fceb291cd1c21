// The HTTP and WebSocket side of the development service. All Beast code of the service lives in this file, since
// each translation unit that instantiates Beast's WebSocket costs a minute of build time.
#include "service.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "ingest.h"
#include "test_support/poll.h"
#include "log.h"
#include "core/runtime/use_tuple.h"

namespace devsvc {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using tcp = net::ip::tcp;
using boost::system::error_code;
using json = nlohmann::ordered_json;  // members in the order written
using namespace std::chrono_literals;
using runtime::use_tuple;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// 1 MiB, that is 1048576 bytes. A longer body makes the read fail, and the connection then ends
// without an answer.
constexpr std::size_t kBodyLimit = 1 << 20;
// Starts afresh for each request read and each response written.
constexpr auto kHttpIdleLimit = 30s;
constexpr auto kWsHandshakeLimit = 5s;  // also bounds a closing handshake the peer never answers

/// What the service's thread and the callers' threads share. Holds no I/O objects, so it may outlive the io_context.
struct Shared {
  // The zero point of the times that the admin interface reports.
  Clock::time_point started = Clock::now();
  Log<Received> received;
  Log<CreateRequest> requests;
  Log<IngestRecord> ingests;

  // Guards the two lists below; each log has its own lock.
  mutable std::mutex mu;
  std::vector<SessionIds> sessions;   // in the order they became known
  std::deque<CreateAnswer> answers;   // scripted creation answers

  // A known id is replaced in place, so the list holds one entry for each id and keeps its order.
  void add_session(SessionIds ids) {
    std::lock_guard lock(mu);
    for (auto& s : sessions)
      if (s.id == ids.id) {
        s = std::move(ids);
        return;
      }
    sessions.push_back(std::move(ids));
  }
  // Gives back a copy, since a reference into the list would not be protected once the lock is
  // released.
  std::optional<SessionIds> find_session(const std::string& id) const {
    std::lock_guard lock(mu);
    for (const auto& s : sessions)
      if (s.id == id) return s;
    return std::nullopt;
  }
  // Each scripted answer serves one creation request. Nothing left means that the caller falls
  // back to default_answer.
  std::optional<CreateAnswer> next_answer() {
    std::lock_guard lock(mu);
    if (answers.empty()) return std::nullopt;
    CreateAnswer a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};

// A missing member and one of another type both read as empty text, so callers can compare without
// a type check.
std::string text_field(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string created_body(const SessionIds& ids) {
  return json{{"id", ids.id}, {"hostKey", ids.host_key}, {"publishToken", ids.publish_token}}.dump();
}

// The identifiers of a creation answer body, when it holds all three as texts.
std::optional<SessionIds> ids_of(const std::string& body) {
  // With exceptions turned off, broken JSON yields a discarded value, which is not an object, so
  // one check covers both cases.
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  for (const char* key : {"id", "hostKey", "publishToken"})
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  return SessionIds{j["id"], j["hostKey"], j["publishToken"]};
}

// The answer to a creation request that no script covers.
CreateAnswer default_answer(const std::string& body) {
  // The type checks come before get_ref, which throws on anything but a text. A malformed request
  // gets 400, an invite of the wrong form 401, and any other a 201 with fresh random identifiers.
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("invite") || !j["invite"].is_string())
    return refused(400, "The request needs a JSON object with an invite.");
  if (!invite_form(j["invite"].get_ref<const std::string&>())) return refused(401, "That invite is not accepted.");
  return created({random_id(12), random_id(24), random_id(32)});
}

double ms_since(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration<double, std::milli>(at - start).count();
}

// Received data may be binary, and dump throws on invalid UTF-8 unless told to replace it. The
// negative indent keeps a record on one line, as the line-based output needs.
std::string dump_line(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

std::string json_line(const Received& r, Clock::time_point start) {
  json j{{"seq", r.seq},   {"t_ms", ms_since(start, r.at)}, {"connection", r.connection}, {"session", r.session},
         {"kind", std::string(kind_name(r.kind))}, {"data", r.data}};
  // Written as null when absent, so a reader finds the member in every record.
  j["code"] = r.code ? json(*r.code) : json(nullptr);
  return dump_line(j);
}

std::string json_line(const CreateRequest& r, Clock::time_point start) {
  return dump_line({{"t_ms", ms_since(start, r.at)}, {"status", r.status}, {"body", r.body}});
}

// The unused time gives this overload the same shape as the others, so json_lines can call it too.
std::string json_line(const SessionIds& s, Clock::time_point) {
  return dump_line({{"id", s.id}, {"hostKey", s.host_key}, {"publishToken", s.publish_token}});
}

std::string json_line(const IngestRecord& r, Clock::time_point start) {
  json j{{"connection", r.connection}, {"bytesIn", r.bytes_in},       {"bytesOut", r.bytes_out}, {"request", r.request},
         {"output", r.output.string()}, {"error", r.error},           {"startedMs", ms_since(start, r.started)},
         {"endedMs", ms_since(start, r.ended)}};
  j["receiverExit"] = r.receiver_exit ? json(*r.receiver_exit) : json(nullptr);
  return dump_line(j);
}

template <class T>
std::string json_lines(const std::vector<T>& records, Clock::time_point start) {
  std::string out;
  for (const auto& r : records) out += json_line(r, start);
  return out;
}

// The first match counts. A key without a value, as in "?binary", gives empty text, which a caller
// can tell from the absent key.
std::optional<std::string> query(const urls::url_view& u, std::string_view key) {
  for (auto p : u.params())
    if (p.key == key) return p.has_value ? p.value : std::string();
  return std::nullopt;
}

// Absent, empty, malformed and too large all give nothing. A caller that must tell an absent key
// from a bad number also asks query.
std::optional<unsigned> query_number(const urls::url_view& u, std::string_view key) {
  auto text = query(u, key);
  if (!text) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// Works character by character, so the ampersand of an inserted escape is not escaped again.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A JSON text literal that is also safe inside an HTML script element.
std::string script_literal(const std::string& s) {
  std::string out;
  // A "</script>" inside the text would end the element early, so "<" is written as its JSON
  // escape, which a script reads back as the same character. The dump is plain ASCII, with other
  // characters escaped as well.
  for (char c : json(s).dump(-1, ' ', true, json::error_handler_t::replace)) out += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return out;
}

// A small page to drive a session by hand: sends start, stop or any message, and shows what the app sent.
std::string control_page(const std::string& id) {
  // Prefills the text area as an example to edit; nothing sends it until the button is pressed.
  static constexpr std::string_view kConfigure =
      R"({"type":"configure","config":{"source":{"type":"monitor","index":0},"codec":"auto","resolution":720,)"
      R"("fps":30,"bitrateKbps":4000,"bitrateFromTable":true,"microphone":false,"exclusions":[]}})";
  // The page asks for records from `next` on and then sets it to the last seq plus one, so each
  // poll fetches only new records. That works because seq equals the index in the log.
  std::string page = R"html(<!doctype html><meta charset="utf-8"><title>dev-service @TITLE@</title>
<h1>Session @TITLE@</h1>
<p><button onclick="post(JSON.stringify({type: 'start'}))">start</button>
<button onclick="post(JSON.stringify({type: 'stop'}))">stop</button>
<button onclick="post(JSON.stringify({type: 'refresh_inventory'}))">refresh inventory</button></p>
<p><textarea id="msg" rows="4" cols="100">@CONFIGURE@</textarea><br><button onclick="post(msg.value)">send</button></p>
<pre id="log"></pre>
<script>
const id = @ID@;
let next = 0;
function post(text) { fetch('/_dev/send?session=' + encodeURIComponent(id), {method: 'POST', body: text}); }
async function poll() {
  const r = await fetch('/_dev/received?session=' + encodeURIComponent(id) + '&from=' + next);
  for (const line of (await r.text()).split('\n').filter(l => l)) {
    const rec = JSON.parse(line);
    next = rec.seq + 1;
    log.textContent += rec.t_ms.toFixed(0) + ' ms ' + rec.kind + ' ' + (rec.code ?? '') + ' ' + rec.data + '\n';
  }
}
setInterval(poll, 1000);
</script>
)html";
  // The search goes on behind the inserted value, so a value that contains its own key does not
  // cause an endless loop.
  auto replace = [&page](std::string_view key, const std::string& value) {
    for (auto at = page.find(key); at != std::string::npos; at = page.find(key, at + value.size()))
      page.replace(at, key.size(), value);
  };
  // The id goes in twice under different rules: as HTML text here, and as a script literal below.
  replace("@TITLE@", html_escape(id));
  replace("@CONFIGURE@", html_escape(kConfigure));
  replace("@ID@", script_literal(id));
  return page;
}

/// One accepted control connection. Used only on the service's thread.
struct Conn {
  // The timers take their executor from ws, so ws must stay declared before them.
  Conn(beast::tcp_stream stream, std::uint64_t n, std::string id)
      : ws(std::move(stream)), number(n), session(std::move(id)), wake(ws.get_executor()), gate(ws.get_executor()) {}

  websocket::stream<beast::tcp_stream> ws;
  std::uint64_t number;
  std::string session;
  // Scripted actions join at the back, while the reply to a hello goes to the front.
  std::deque<Action> queue;  // actions for the writer, in order
  // Both timers serve as condition variables: a coroutine waits with the expiry at the far end of
  // time, and a cancel wakes it to look at the state again.
  net::steady_timer wake;    // cancelled to wake the writer
  net::steady_timer gate;    // cancelled to wake a reader that stopped reading
  // Set at once in manual mode, otherwise after an accepted hello. Until then dispatch passes this
  // connection over.
  bool ready = false;        // takes scripted actions
  bool reading = true;
  // Cleared by the first message in either mode, so a later switch to answering does not take a
  // later message for a hello.
  bool first_message = true;
  // Set once, by finish; both coroutines leave their loops when they see it.
  bool ended = false;
};

/// The HTTP and WebSocket server. Its state belongs to the service's thread; its coroutines keep it alive.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds at once and not in a coroutine, so a taken port throws out of the Service constructor
  // and port() is known before the thread starts. Port 0 lets the system choose.
  Server(net::io_context& ioc, Shared& shared, std::uint16_t port, std::optional<Published> update)
      : ioc_(ioc), shared_(shared), acceptor_(ioc), update_(std::move(update)) {
    tcp::endpoint at(net::ip::address_v4::loopback(), port);
    acceptor_.open(at.protocol());
    // Lets a restarted service bind its port again while old connections to it still linger in the
    // system.
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
  // the object.
  void run() { net::co_spawn(ioc_, accept_loop(shared_from_this()), net::detached); }

  // The following run on the service's thread.
  void set_hello(Hello mode) {
    hello_ = mode;
    // Connections that never sent a hello become usable too, and waiting actions may now go. A
    // switch back to answering takes readiness from none of them.
    if (mode == Hello::manual)
      for (auto& c : conns_) c->ready = true;
    dispatch();
  }
  // An action for which no connection is ready stays pending until one becomes ready. An empty
  // session stands for any.
  void act(Action action, std::string session) {
    pending_.emplace_back(std::move(session), std::move(action));
    dispatch();
  }
  // Adds one entry for each upgrade to refuse. Refusals and stalls share the queue, so they apply
  // in the order they were scripted.
  void refuse_upgrades(unsigned status, unsigned count) { refusals_.insert(refusals_.end(), count, status); }
  void stall_upgrades(unsigned count) { refusals_.insert(refusals_.end(), count, kStall); }

 private:
  // The pointer in the parameter lives in the coroutine's frame and so keeps the server alive; the
  // other coroutines do the same.
  net::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec == net::error::operation_aborted) co_return;
      if (ec) continue;
      // Each connection gets its own coroutine, so a slow one does not hold up accepting.
      net::co_spawn(ioc_, serve_http(self, std::move(socket)), net::detached);
    }
  }

  // Serves one HTTP connection: requests until the peer closes, or the upgrade to a control connection.
  net::awaitable<void> serve_http(std::shared_ptr<Server> self, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives across the loop, because a read may take in bytes of the next request as well.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser serves one message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      stream.expires_after(kHttpIdleLimit);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (ec) break;
      Request req = parser.release();
      if (websocket::is_upgrade(req)) {
        // The WebSocket stream keeps its own time limits, and the timer of the TCP stream beneath
        // must not interfere with them.
        stream.expires_never();
        co_await upgrade(self, std::move(stream), std::move(req));
        // The stream has been moved away, so the shutdown at the end must not be reached.
        co_return;
      }
      Response res = co_await route(req);
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      // Comes after the version and keep-alive are set and before the write; it derives the length
      // header from the finished body.
      res.prepare_payload();
      stream.expires_after(kHttpIdleLimit);
      auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
      if (wec || !res.keep_alive()) break;
    }
    error_code ignored;
    // Tells the peer that no more will come; the socket itself closes with the stream.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  static Response answer(unsigned status, std::string body, const char* type = "application/json") {
    Response res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, type);
    // Keeps a browser from showing stored records when the control page polls.
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    return res;
  }
  static Response error(unsigned status, const std::string& message) {
    return answer(status, json{{"message", message}}.dump());
  }

  // Holds the request by reference, also through the wait in create; serve_http keeps it until the
  // response is there. Fixed paths are tried first and session pages last, so a session id cannot
  // hide one of them.
  net::awaitable<Response> route(const Request& req) {
    auto target = urls::parse_origin_form(std::string_view(req.target()));
    if (!target) co_return error(400, "bad request target");
    const std::string path = target->path();
    if (path == "/api/sessions") {
      if (req.method() != http::verb::post) co_return error(405, "use POST");
      co_return co_await create(req.body());
    }
    // Drops the six characters of the prefix: "/_dev/send" becomes "send".
    if (path.rfind("/_dev/", 0) == 0) co_return admin(req.method(), path.substr(6), *target, req.body());
    if (update_ && req.method() == http::verb::get) {
      if (path == update_->manifest_target) co_return answer(200, update_->manifest);
      if (path == update_->package_target) co_return answer(200, update_->package, "application/zip");
    }
    // Takes a path of one segment: "/abc" qualifies, "/" and "/a/b" do not. An unknown id falls
    // through to the 404.
    if (path.size() > 1 && path.find('/', 1) == std::string::npos && req.method() == http::verb::get) {
      std::string id = path.substr(1);
      if (shared_.find_session(id)) co_return answer(200, control_page(id), "text/html; charset=utf-8");
    }
    co_return error(404, "not found");
  }

  // A scripted answer goes before the default one. The body is taken by value because the
  // coroutine may be suspended during the delay.
  net::awaitable<Response> create(std::string body) {
    CreateAnswer a;
    if (auto scripted = shared_.next_answer())
      a = std::move(*scripted);
    else
      a = default_answer(body);
    // Session and request are stored before the delay, so a test can see them while the client
    // still waits, and the client can connect as soon as it has its identifiers.
    if (a.session) shared_.add_session(*a.session);
    shared_.requests.add({Clock::now(), body, a.status});
    if (a.delay.count() > 0) {
      // Suspends this request alone; the thread goes on serving others.
      net::steady_timer timer(ioc_, a.delay);
      co_await timer.async_wait(use_tuple);
    }
    co_return answer(a.status, std::move(a.body));
  }

  // The scripting interface for tests that run the service as a child process.
  Response admin(http::verb method, const std::string& what, const urls::url_view& u, const std::string& body) {
    const Clock::time_point start = shared_.started;
    if (method == http::verb::get) {
      if (what == "received") {
        // Counts in the whole log, not within one session, so filtering by session does not shift
        // the numbers.
        auto from = query_number(u, "from").value_or(0);
        auto session = query(u, "session");
        std::string out;
        for (const auto& r : shared_.received.since(from))
          if (!session || r.session == *session) out += json_line(r, start);
        return answer(200, out, "application/x-ndjson");
      }
      if (what == "requests") return answer(200, json_lines(shared_.requests.since(), start), "application/x-ndjson");
      if (what == "ingests") return answer(200, json_lines(shared_.ingests.since(), start), "application/x-ndjson");
      if (what == "sessions") {
        std::vector<SessionIds> all;
        {
          // Copies under the lock and builds the text after releasing it.
          std::lock_guard lock(shared_.mu);
          all = shared_.sessions;
        }
        return answer(200, json_lines(all, start), "application/x-ndjson");
      }
      return error(404, "unknown admin path");
    }
    if (method != http::verb::post) return error(405, "use GET or POST");
    const std::string session = query(u, "session").value_or("");
    auto code = query_number(u, "code");
    // query_number alone cannot tell "code=abc" from no code at all, so the presence is asked
    // separately: the first gets 400, the second passes.
    if (query(u, "code") && (!code || *code > 0xffff)) return error(400, "code must be a number up to 65535");
    if (what == "send") {
      // Presence alone decides, so "binary=0" sends a binary message too.
      act(query(u, "binary") ? Action::send_binary(body) : Action::send(body), session);
    } else if (what == "ping") {
      act(Action::ping(body), session);
    } else if (what == "close") {
      std::optional<std::uint16_t> c;
      if (code) c = static_cast<std::uint16_t>(*code);
      act(Action::close(c, query(u, "reason").value_or("")), session);
    } else if (what == "drop") {
      act(Action::drop(), session);
    } else if (what == "stop-reading") {
      act(Action::stop_reading(), session);
    } else if (what == "resume-reading") {
      act(Action::resume_reading(), session);
    } else if (what == "refuse-upgrade") {
      auto status = query_number(u, "status");
      // The range also keeps out 0, which refusals_ uses as the mark for a stall.
      if (!status || *status < 100 || *status > 599) return error(400, "status must be 100 to 599");
      auto count = query_number(u, "count").value_or(1);
      // Each count becomes one entry in a queue, so it needs a bound.
      if (count > 1000) return error(400, "count must be at most 1000");
      refuse_upgrades(*status, count);
    } else if (what == "stall-upgrade") {
      auto count = query_number(u, "count").value_or(1);
      if (count > 1000) return error(400, "count must be at most 1000");
      stall_upgrades(count);
    } else if (what == "create-answer") {
      auto status = query_number(u, "status").value_or(201);
      if (status < 100 || status > 599) return error(400, "status must be 100 to 599");
      CreateAnswer a{status, body, std::nullopt, milliseconds(query_number(u, "delay_ms").value_or(0))};
      // A 201 whose body lacks the three identifiers is still sent as given, but registers no
      // session.
      if (status == 201) a.session = ids_of(body);
      std::lock_guard lock(shared_.mu);
      shared_.answers.push_back(std::move(a));
    } else if (what == "session") {
      auto ids = ids_of(body);
      if (!ids) return error(400, "body needs id, hostKey and publishToken");
      shared_.add_session(std::move(*ids));
    } else if (what == "hello") {
      auto mode = query(u, "mode").value_or("");
      if (mode != "answer" && mode != "manual") return error(400, "mode is answer or manual");
      set_hello(mode == "answer" ? Hello::answer : Hello::manual);
    } else {
      return error(404, "unknown admin path");
    }
    // Says that the command was taken. A queued action may still be waiting for its connection.
    return answer(200, "{}");
  }

  // Taken directly by refused and stalled upgrades, which never become a connection and are
  // recorded under number 0; real connections count from 1.
  void record(std::uint64_t connection, const std::string& session, Received::Kind kind, std::string data,
              std::optional<std::uint16_t> code = {}) {
    // The number and the record grow together, here alone, so seq equals the record's index. The
    // polling by `from` depends on that.
    shared_.received.add({next_seq_++, connection, session, kind, std::move(data), code, Clock::now()});
  }
  void record(const Conn& c, Received::Kind kind, std::string data, std::optional<std::uint16_t> code = {}) {
    record(c.number, c.session, kind, std::move(data), code);
  }

  net::awaitable<void> upgrade(std::shared_ptr<Server> self, beast::tcp_stream stream, Request req) {
    auto target = urls::parse_origin_form(std::string_view(req.target()));
    std::string path = target ? std::string(target->path()) : std::string();
    static constexpr std::string_view kPrefix = "/api/ws/";
    // "/api/ws/abc" gives "abc". Another path, or a target that cannot be parsed, gives an empty
    // id.
    std::string id = path.rfind(kPrefix, 0) == 0 ? path.substr(kPrefix.size()) : std::string();
    std::optional<unsigned> refusal;
    // Only a request that names an id uses up an entry, so a stray upgrade elsewhere does not
    // spoil a script.
    if (!id.empty() && !refusals_.empty()) {
      refusal = refusals_.front();
      refusals_.pop_front();
    }
    // An absent refusal compares unequal to every number, so it is not taken for the stall mark 0.
    if (refusal == kStall) {
      record(0, id, Received::Kind::stalled, std::string(req.target()));
      co_await hold(std::move(stream));
      co_return;
    }
    if (id.empty() || id.find('/') != std::string::npos || refusal) {
      Response res = id.empty() ? error(404, "not found") : error(*refusal, "upgrade refused");
      if (refusal) record(0, id, Received::Kind::refused, std::string(req.target()), static_cast<std::uint16_t>(*refusal));
      res.version(req.version());
      res.keep_alive(false);
      res.prepare_payload();
      stream.expires_after(kHttpIdleLimit);
      co_await http::async_write(stream, res, use_tuple);
      error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }

    auto c = std::make_shared<Conn>(std::move(stream), ++connections_, id);
    // Limits the handshakes but sets no idle limit and sends no pings of its own, so a silent
    // connection stays open and the client sees only the pings that a script sends.
    c->ws.set_option(websocket::stream_base::timeout{kWsHandshakeLimit, websocket::stream_base::none(), false});
    // Sends each message as a single frame, whatever its length.
    c->ws.auto_fragment(false);
    // 16 MiB; a longer message fails the read and ends the connection.
    c->ws.read_message_max(16 << 20);
    // The callback is stored inside the connection's own stream, so a shared pointer in it would
    // form a cycle and the connection would not be freed.
    Conn* raw = c.get();
    // Beast calls this from within a read, so pings and pongs are recorded only while one is in
    // progress. A close frame is left to the reader.
    c->ws.control_callback([this, raw](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) record(*raw, Received::Kind::ping, std::string(payload));
      if (kind == websocket::frame_type::pong) record(*raw, Received::Kind::pong, std::string(payload));
    });
    auto [ec] = co_await c->ws.async_accept(req, use_tuple);
    // A failed handshake leaves no record.
    if (ec) co_return;
    // Recorded before the connection joins conns_, so the opening precedes whatever a script makes
    // it do.
    record(*c, Received::Kind::opened, std::string(req.target()));
    conns_.push_back(c);
    if (hello_ == Hello::manual) {
      c->ready = true;
      dispatch();
    }
    // A WebSocket stream allows one read and one write at a time, hence exactly one coroutine for
    // each. An action queued before the writer runs is not lost, as it looks at the queue before
    // it waits.
    net::co_spawn(ioc_, writer(self, c), net::detached);
    co_await reader(self, c);
  }

  // Answers nothing and reads until the peer closes the connection (or the service ends).
  static net::awaitable<void> hold(beast::tcp_stream stream) {
    stream.expires_never();
    // The bytes are dropped; reading serves only to notice that the peer has gone. Returning
    // destroys the stream and so closes the socket.
    char byte = 0;
    for (;;) {
      auto [ec, n] = co_await stream.socket().async_read_some(net::buffer(&byte, 1), use_tuple);
      if (ec) co_return;
    }
  }

  // The one reader of a connection: records every message; answers the hello when the service does so.
  net::awaitable<void> reader([[maybe_unused]] std::shared_ptr<Server> self, std::shared_ptr<Conn> c) {
    beast::flat_buffer buffer;
    // The reason recorded at the end unless a read fails. It has no effect when the writer has
    // ended the connection first.
    std::string how = "closed";
    while (!c->ended) {
      if (!c->reading) {
        // Nothing else runs on this thread between the check of the flag and the wait, so a cancel
        // cannot slip in between and be lost. The loop then checks again, because finish cancels
        // this timer as well.
        c->gate.expires_at(net::steady_timer::time_point::max());
        co_await c->gate.async_wait(use_tuple);
        continue;
      }
      auto [ec, n] = co_await c->ws.async_read(buffer, use_tuple);
      if (ec == websocket::error::closed) {
        auto reason = c->ws.reason();
        std::optional<std::uint16_t> code;
        // A close frame may carry no code; the record then has none either.
        if (reason.code != websocket::close_code::none) code = static_cast<std::uint16_t>(reason.code);
        record(*c, Received::Kind::close, std::string(reason.reason.data(), reason.reason.size()), code);
        break;
      }
      if (ec) {
        how = ec.message();
        break;
      }
      std::string data = beast::buffers_to_string(buffer.data());
      // Without this, the next message would be appended to the one just handled.
      buffer.consume(buffer.size());
      const bool text = c->ws.got_text();
      record(*c, text ? Received::Kind::text : Received::Kind::binary, data);
      // The exchange stands first so that the flag is cleared in manual mode too.
      if (std::exchange(c->first_message, false) && hello_ == Hello::answer) check_hello(*c, data);
    }
    finish(*c, how);
  }

  // Closes with 4401 for a malformed hello or wrong credentials, and with 4404 for an unknown
  // session. The session is tested before its token is read. The member host must be the boolean
  // true; the text "true" or the number 1 does not pass.
  void check_hello(Conn& c, const std::string& text) {
    auto j = json::parse(text, nullptr, false);
    auto session = shared_.find_session(c.session);
    std::optional<std::uint16_t> refusal;
    if (!j.is_object() || text_field(j, "type") != "hello")
      refusal = 4401;
    else if (!session)
      refusal = 4404;
    else if (text_field(j, "role") != "app" || text_field(j, "secret") != session->publish_token ||
             j.value("host", json()) != json(true))
      refusal = 4401;
    if (refusal) {
      // The connection stays not ready, so no scripted action is handed to it before the close.
      c.queue.push_front(Action::close(refusal));
    } else {
      // Queued before dispatch adds the waiting actions, so the client sees the acceptance ahead
      // of them.
      c.queue.push_front(Action::send(R"({"type":"hello_ok"})"));
      c.ready = true;
      dispatch();
    }
    // Needed in both cases, since putting something into the queue does not wake a waiting writer.
    c.wake.cancel();
  }

  // The one writer of a connection: runs its actions in order.
  net::awaitable<void> writer([[maybe_unused]] std::shared_ptr<Server> self, std::shared_ptr<Conn> c) {
    while (!c->ended) {
      // Waits in the same way as the reader does at its gate: the loop looks at the queue and the
      // end flag again after each wake-up.
      if (c->queue.empty()) {
        c->wake.expires_at(net::steady_timer::time_point::max());
        co_await c->wake.async_wait(use_tuple);
        continue;
      }
      // Moved out before the write: the buffer points into a.text, which must hold still while the
      // coroutine is suspended and others change the queue.
      Action a = std::move(c->queue.front());
      c->queue.pop_front();
      switch (a.kind) {
        case Action::Kind::send:
        case Action::Kind::send_binary: {
          // The stream keeps this setting from message to message, so it is set for each one.
          c->ws.text(a.kind == Action::Kind::send);
          auto [ec, n] = co_await c->ws.async_write(net::buffer(a.text), use_tuple);
          if (ec) finish(*c, "send: " + ec.message());
          break;
        }
        case Action::Kind::ping: {
          // A ping carries at most 125 bytes, so longer text is cut.
          websocket::ping_data payload(a.text.substr(0, websocket::ping_data::static_capacity));
          auto [ec] = co_await c->ws.async_ping(payload, use_tuple);
          if (ec) finish(*c, "ping: " + ec.message());
          break;
        }
        case Action::Kind::close: {
          websocket::close_reason reason;
          // Without a code the close frame goes out empty.
          reason.code = a.code.value_or(websocket::close_code::none);
          reason.reason = a.text;
          // The result is not needed: whether the peer answers or the limit of 5 s passes, the
          // connection ends.
          co_await c->ws.async_close(reason, use_tuple);
          finish(*c, "closed");
          break;
        }
        case Action::Kind::drop: {
          error_code ignored;
          // Cuts the TCP connection without a close frame, so the client sees an abrupt end.
          beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(c->ws).socket().close(ignored);
          finish(*c, "dropped");
          break;
        }
        case Action::Kind::stop_reading:
        case Action::Kind::resume_reading:
          break;  // applied by hand_over
      }
    }
  }

  // Ends a connection once: records how, and wakes its reader and writer so both return.
  void finish(Conn& c, const std::string& how) {
    // Reader and writer may both arrive here; the first one decides the recorded reason and the
    // second does nothing.
    if (std::exchange(c.ended, true)) return;
    record(c, Received::Kind::ended, how);
    error_code ignored;
    // Closing the socket makes a pending read or write return with an error; the cancels wake a
    // coroutine that waits on a timer instead.
    beast::get_lowest_layer(c.ws).socket().close(ignored);
    c.wake.cancel();
    c.gate.cancel();
    // Drops only this list's reference. The calling coroutine holds its own, so c stays valid
    // until it returns.
    std::erase_if(conns_, [&](const auto& p) { return p.get() == &c; });
  }

  // Searches from the back because conns_ is in order of opening. An empty session matches any
  // connection.
  std::shared_ptr<Conn> newest_ready(const std::string& session) const {
    for (auto it = conns_.rbegin(); it != conns_.rend(); ++it)
      if ((*it)->ready && !(*it)->ended && (session.empty() || (*it)->session == session)) return *it;
    return nullptr;
  }

  // Reading is switched at once, so that it holds from the moment `act` returns; the rest goes to the writer.
  void hand_over(Conn& c, Action a) {
    if (a.kind == Action::Kind::stop_reading) {
      c.reading = false;
    } else if (a.kind == Action::Kind::resume_reading) {
      c.reading = true;
      c.gate.cancel();
    } else {
      c.queue.push_back(std::move(a));
      c.wake.cancel();
    }
  }

  // Hands pending actions to their connections; an action that cannot go yet holds back later ones for its target.
  void dispatch() {
    // With pending actions for A, B and A again and only B ready, B's goes out and both of A's
    // stay in order.
    std::set<std::string> blocked;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (!blocked.count(it->first)) {
        if (auto c = newest_ready(it->first)) {
          hand_over(*c, std::move(it->second));
          // Erasing invalidates the deque's iterators, so the loop goes on from the one returned.
          it = pending_.erase(it);
          continue;
        }
        blocked.insert(it->first);
      }
      ++it;
    }
  }

  net::io_context& ioc_;
  Shared& shared_;
  tcp::acceptor acceptor_;
  std::optional<Published> update_;  // the update offer, when there is one
  // Open connections, oldest first; finish removes them.
  std::vector<std::shared_ptr<Conn>> conns_;
  // Each action with its target session, in the order the script gave them.
  std::deque<std::pair<std::string, Action>> pending_;
  static constexpr unsigned kStall = 0;  // in refusals_: leave the upgrade unanswered
  // One entry for each upgrade to refuse: an HTTP status or kStall.
  std::deque<unsigned> refusals_;
  Hello hello_ = Hello::answer;
  std::uint64_t next_seq_ = 0;
  std::uint64_t connections_ = 0;
};

}  // namespace

struct Service::Impl {
  Shared shared;  // declared first: outlives the io_context and everything its coroutines hold
  // The hint of 1 says that a single thread runs this context, which is why the server's state
  // needs no lock.
  std::unique_ptr<net::io_context> ioc = std::make_unique<net::io_context>(1);
  std::shared_ptr<Server> server;
  std::shared_ptr<Ingest> ingest;
  // Copied at the start, so callers on other threads need not touch the acceptor.
  std::uint16_t port = 0;
  std::optional<std::uint16_t> ingest_port;
  std::thread thread;

  // The order matters: the thread must be joined before anything it uses goes away. Resetting
  // server and ingest drops only these references, as coroutines may hold more until the context
  // is destroyed. The thread is missing when the constructor threw before starting it.
  ~Impl() {
    ioc->stop();
    if (thread.joinable()) thread.join();
    server.reset();
    ingest.reset();
    ioc.reset();  // destroys the suspended coroutines, which close their sockets and kill their receivers
  }

  // Runs f on the service's thread and returns once it ran, so that a script holds from the moment its call returns.
  template <class F>
  void run(F f) {
    // Shared with the posted task, because the caller may give up after the time limit and return
    // before the task runs. For the same reason the task owns f and the server pointer.
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    net::post(*ioc, [s = server, f = std::move(f), done]() mutable {
      f(*s);
      done->set_value();
    });
    ran.wait_for(5s);  // bounded: a caller on the service's own thread must not hang for good
  }
};

// Everything is set up before the thread starts, so no step here needs a lock. A failure at any
// step throws to the caller, and Impl's destructor cleans up.
Service::Service(Options options) : impl_(std::make_unique<Impl>()) {
  std::optional<Published> update;
  if (options.update) update = publish(*options.update);
  impl_->server = std::make_shared<Server>(*impl_->ioc, impl_->shared, options.port, std::move(update));
  impl_->port = impl_->server->port();
  if (options.ingest) {
    // Runs on the same context and thread as the server. Its log lies in shared, which outlives
    // the context as Ingest requires.
    impl_->ingest = Ingest::start(*impl_->ioc, std::move(*options.ingest), impl_->shared.ingests);
    impl_->ingest_port = impl_->ingest->port();
  }
  impl_->server->run();
  // The plain pointer stays valid because ~Impl joins this thread before it destroys the context.
  impl_->thread = std::thread([ioc = impl_->ioc.get()] {
    // Keeps run from returning when there is nothing to do for a moment.
    auto guard = net::make_work_guard(*ioc);
    // An exception that leaves a handler comes out of run, which may then be called again. One
    // failing handler is reported and the service goes on; only stop ends the loop.
    while (!ioc->stopped()) {
      try {
        ioc->run();
      } catch (const std::exception& e) {
        std::cerr << "dev-service: " << e.what() << "\n";
      }
    }
  });
}

Service::~Service() = default;

std::uint16_t Service::port() const { return impl_->port; }
std::string Service::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::optional<std::uint16_t> Service::ingest_port() const { return impl_->ingest_port; }
Clock::time_point Service::started() const { return impl_->shared.started; }

// Needs the lock but not the service's thread. Answers are used in the order of these calls.
void Service::script_create(CreateAnswer answer) {
  std::lock_guard lock(impl_->shared.mu);
  impl_->shared.answers.push_back(std::move(answer));
}
void Service::add_session(SessionIds ids) { impl_->shared.add_session(std::move(ids)); }
std::vector<SessionIds> Service::sessions() const {
  std::lock_guard lock(impl_->shared.mu);
  return impl_->shared.sessions;
}
std::vector<CreateRequest> Service::create_requests() const { return impl_->shared.requests.since(); }
// The predicate accepts anything, so this waits for the request at exactly `index`, counted from
// 0.
std::optional<CreateRequest> Service::wait_for_create_request(milliseconds timeout, std::size_t index) const {
  return impl_->shared.requests.wait_for([](const CreateRequest&) { return true; }, timeout, index);
}

// This and the next three calls go through Impl::run, because the server's state may be touched
// only on its own thread.
void Service::set_hello(Hello mode) {
  impl_->run([mode](Server& s) { s.set_hello(mode); });
}
void Service::act(Action action, std::string session) {
  impl_->run([a = std::move(action), id = std::move(session)](Server& s) mutable { s.act(std::move(a), std::move(id)); });
}
void Service::refuse_upgrades(unsigned status, unsigned count) {
  impl_->run([=](Server& s) { s.refuse_upgrades(status, count); });
}
void Service::stall_upgrades(unsigned count) {
  impl_->run([=](Server& s) { s.stall_upgrades(count); });
}

std::vector<Received> Service::received(std::size_t from) const { return impl_->shared.received.since(from); }
// The predicate runs while the log's lock is held, so it must not call back into anything that
// reads received records.
std::optional<Received> Service::wait_for(std::function<bool(const Received&)> pred, milliseconds timeout,
                                          std::size_t from) const {
  return impl_->shared.received.wait_for(pred, timeout, from);
}
// Messages without a type give an empty optional, which matches no text. The captured view need
// only last for this call, as the wait ends within it.
std::optional<Received> Service::wait_for_message(std::string_view type, milliseconds timeout, std::size_t from) const {
  return wait_for([type](const Received& r) { return message_type(r) == type; }, timeout, from);
}
std::optional<Received> Service::wait_for_kind(Received::Kind kind, milliseconds timeout, std::size_t from) const {
  return wait_for([kind](const Received& r) { return r.kind == kind; }, timeout, from);
}

// Polls every 20 ms, since the ingest offers a state to look at but nothing to wait on. Without an
// ingest this is false at once.
bool Service::next_receiver_ready(milliseconds timeout) const {
  return impl_->ingest &&
         test_support::poll_until([&] { return impl_->ingest->next_receiver_listening(); }, timeout, 20ms);
}

std::vector<IngestRecord> Service::ingests() const { return impl_->shared.ingests.since(); }
std::optional<IngestRecord> Service::wait_for_ingest(milliseconds timeout, std::size_t index) const {
  return impl_->shared.ingests.wait_for([](const IngestRecord&) { return true; }, timeout, index);
}

CreateAnswer created(SessionIds ids) {
  CreateAnswer a;
  a.status = 201;
  // Built before ids is moved from. Setting the session as well makes the server register it when
  // the answer is used.
  a.body = created_body(ids);
  a.session = std::move(ids);
  return a;
}

// Leaves the session unset, so nothing is registered. Without a message the body is an empty
// object.
CreateAnswer refused(unsigned status, std::optional<std::string> message) {
  CreateAnswer a;
  a.status = status;
  a.body = message ? json{{"message", *message}}.dump() : std::string("{}");
  return a;
}

std::string_view kind_name(Received::Kind kind) {
  // Has no default case, so a compiler can warn when a new kind lacks its name. The names appear
  // in the admin output, so scripts may depend on them.
  switch (kind) {
    case Received::Kind::opened: return "opened";
    case Received::Kind::refused: return "refused";
    case Received::Kind::stalled: return "stalled";
    case Received::Kind::text: return "text";
    case Received::Kind::binary: return "binary";
    case Received::Kind::ping: return "ping";
    case Received::Kind::pong: return "pong";
    case Received::Kind::close: return "close";
    case Received::Kind::ended: return "ended";
  }
  return "?";
}

// Gives nothing for binary messages, broken JSON, anything but an object, and a type that is
// missing or not a text.
std::optional<std::string> message_type(const Received& r) {
  if (r.kind != Received::Kind::text) return std::nullopt;
  auto j = json::parse(r.data, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("type");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string random_id(std::size_t length) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator for each thread, seeded once, so callers on different threads need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are included, so 62 characters need the range 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
  std::string out(length, ' ');
  for (auto& ch : out) ch = kChars[pick(rng)];
  return out;
}

// Tests the form alone: 26 characters from a to z and 2 to 7. Capitals and the digits 0, 1, 8 and
// 9 are refused.
bool invite_form(std::string_view invite) {
  if (invite.size() != 26) return false;
  for (char c : invite)
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

}  // namespace devsvc
