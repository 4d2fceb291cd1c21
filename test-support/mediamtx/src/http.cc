// The control API (paths and WebRTC session lists) and the WHEP endpoint.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <thread>

#include "servers.h"

namespace standin {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr const char* kRealm = "Basic realm=\"mediamtx-standin\"";

// Shifts six bits per character into acc and emits a byte as soon as eight are pending. "YTpi"
// gives 24, 19, 41, 34 and decodes to "a:b". A character outside the alphabet makes the whole
// result empty, so basic_credentials() then finds no colon and rejects the header.
std::string base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // Padding ends the input; the fewer than eight bits still pending are dropped.
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return {};
    // acc is never masked: at most 12 bits are pending, and older ones fall off the top of the
    // unsigned value.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

void sleep_ms(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Copies the keep-alive wish of the request, which later decides whether connection() reads
// another request. The body has to be in place before prepare_payload(), which derives
// Content-Length from it.
Response reply(const Request& req, http::status status, std::string body = {},
               std::string_view type = "application/json") {
  Response res{status, req.version()};
  res.set(http::field::server, "mediamtx-standin");
  if (!body.empty()) res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

// Handles exactly one request. It keeps references to the context and the request, so it must not
// outlive either; connection() builds a temporary for each request it reads.
class Exchange {
 public:
  Exchange(Context& ctx, HttpRole role, const Request& req, std::string remote_ip)
      : ctx_(ctx), role_(role), req_(req), remote_ip_(std::move(remote_ip)) {}

  Response answer() {
    std::string_view target = req_.target();
    // Routing ignores the query: "/v3/paths/list?page=0" becomes "/v3/paths/list". Without a "?"
    // find() returns npos and the whole target is kept.
    target_ = std::string(target.substr(0, target.find('?')));
    Response res = role_ == HttpRole::Api ? api() : webrtc();
    // Built after the handler has run, because authorised() fills user_ on the way. A "-" means
    // that no credentials could be parsed or that the route never asked for them.
    std::string line = std::string(role_ == HttpRole::Api ? "api " : "webrtc ") + std::string(req_.method_string()) +
                       " " + std::string(req_.target()) + " user=" + (user_.empty() ? "-" : user_);
    if (role_ == HttpRole::Webrtc && req_.method() == http::verb::post)
      line += " type=" + std::string(req_[http::field::content_type]);
    line += " status=" + std::to_string(res.result_int());
    // Logged before connection() writes the response, so a client that has its answer can already
    // look for the line.
    ctx_.log.line(line);
    return res;
  }

 private:
  // The user named by the request's credentials when they are valid, allowed from this address and grant the
  // action; otherwise null (and the request is answered 401).
  const User* authorised(std::string_view action) {
    auto creds = basic_credentials(req_[http::field::authorization]);
    if (!creds) return nullptr;
    // Recorded before the check, so a refused login still shows the name in the log.
    user_ = creds->first;
    const User* u = ctx_.config.authenticate(creds->first, creds->second);
    if (u == nullptr || !u->may(action) || !u->allowed_from(remote_ip_)) return nullptr;
    return u;
  }

  Response unauthorised() {
    Response res = reply(req_, http::status::unauthorized, R"({"error":"authentication error"})");
    res.set(http::field::www_authenticate, kRealm);
    return res;
  }

  Response api() {
    // Credentials come first: without them even an unknown path or a wrong method is answered 401.
    if (authorised("api") == nullptr) return unauthorised();
    if (req_.method() != http::verb::get) return reply(req_, http::status::method_not_allowed);
    const Faults& f = ctx_.faults;
    if (target_ == "/v3/paths/list") {
      sleep_ms(f.slow("paths"));
      // Only the paths list fails here; the sessions list keeps answering normally.
      if (f.never_ready) return reply(req_, static_cast<http::status>(*f.never_ready), R"({"error":"not ready"})");
      return list("paths", [&](bool drop) { return ctx_.state.paths_json(drop); });
    }
    if (target_ == "/v3/webrtcsessions/list") {
      sleep_ms(f.slow("sessions"));
      return list("sessions", [&](bool drop) { return ctx_.state.sessions_json(drop, f.extra_sessions); });
    }
    return reply(req_, http::status::not_found, R"({"error":"not found"})");
  }

  // Applies the faults common to both lists, with names built from the list: "paths-500",
  // "paths-json", "paths-field". The first two return before body is called; the third is passed
  // to it as the flag that drops a field.
  template <class Body>
  Response list(const std::string& name, Body body) {
    const Faults& f = ctx_.faults;
    if (f.has(name + "-500")) return reply(req_, http::status::internal_server_error, R"({"error":"broken"})");
    // Status 200 with JSON cut off in the middle, so the client's parser fails rather than its
    // status check.
    if (f.has(name + "-json")) return reply(req_, http::status::ok, R"({"itemCount":1,"items":[{)");
    return reply(req_, http::status::ok, body(f.has(name + "-field")));
  }

  Response webrtc() {
    const bool post = req_.method() == http::verb::post;
    const bool del = req_.method() == http::verb::delete_;
    // "/whep" has five characters and the leading "/" is one more, hence the 6: "/cam/whep" has
    // nine, so substr(1, 3) gives "cam". Requiring more than 6 rules out an empty path, as in
    // "//whep".
    if (post && target_.size() > 6 && target_.ends_with("/whep")) return offer(target_.substr(1, target_.size() - 6));
    // Searches from the right, so a stream path may itself contain "/whep/". For "/cam/whep/abc"
    // cut is 4, the path is "cam" and the handle starts at 10. With cut at 0 the length cut - 1
    // would wrap round, hence the test below.
    size_t cut = target_.rfind("/whep/");
    if (del && cut != std::string::npos && cut > 0) return remove(target_.substr(1, cut - 1), target_.substr(cut + 6));
    return reply(req_, http::status::not_found, "not found", "text/plain");
  }

  Response offer(const std::string& path) {
    const Faults& f = ctx_.faults;
    // The delay precedes the credential check, so a 401 is slowed as well.
    sleep_ms(f.slow("whep"));
    if (authorised("read") == nullptr) return unauthorised();
    // A forced status still needs valid credentials, but it wins over every check of the offer
    // itself.
    if (f.whep_status) return reply(req_, static_cast<http::status>(*f.whep_status));
    std::string_view type = req_[http::field::content_type];
    // Parameters after ";" are ignored, so "application/sdp; charset=utf-8" passes; the comparison
    // is case-sensitive.
    if (type.substr(0, type.find(';')) != "application/sdp")
      return reply(req_, http::status::bad_request, R"({"error":"invalid SDP"})");
    if (!req_.body().starts_with("v=0")) return reply(req_, http::status::bad_request, R"({"error":"invalid SDP"})");
    if (!ctx_.state.ready(path)) return reply(req_, http::status::not_found, R"({"error":"no stream is available"})");

    // Registered only once every check has passed, so a refused offer leaves no session behind.
    // From here the reader appears in both lists until a DELETE names its handle.
    Reader r = ctx_.state.add_reader(path, remote_ip_);
    Response res = reply(req_, http::status::created, answer_sdp(), "application/sdp");
    std::string location = "/" + path + "/whep/" + r.handle;
    // The location faults change only what the client is told; the reader stays registered under
    // its real handle.
    if (f.has("whep-empty-location")) location = "/" + path + "/whep/";
    if (f.has("whep-long-location")) location = "/" + path + "/whep/" + std::string(65, 'a');
    if (!f.has("whep-no-location")) res.set(http::field::location, location);
    // The ID header carries the id shown in the lists, while the handle in Location is a different
    // value that serves for DELETE.
    if (!f.has("whep-no-id")) res.set("ID", f.has("whep-long-id") ? std::string(65, 'b') : r.id);
    res.set("Access-Control-Expose-Headers", "ETag, ID, Accept-Patch, Link, Location");
    res.set(http::field::etag, "*");
    return res;
  }

  // Path and handle must both match a registered reader. Removal happens once, so repeating the
  // same DELETE gives 404.
  Response remove(const std::string& path, const std::string& handle) {
    sleep_ms(ctx_.faults.slow("delete"));
    if (authorised("read") == nullptr) return unauthorised();
    if (!ctx_.state.remove_reader(path, handle)) return reply(req_, http::status::not_found, R"({"error":"not found"})");
    return reply(req_, http::status::ok);
  }

  // A fixed answer that does not depend on the offer. Only the candidate's port varies: the
  // configured UDP port, or 9 when no UDP address is set.
  std::string answer_sdp() const {
    std::string udp = ctx_.config.udp_address ? std::to_string(ctx_.config.udp_address->port) : "9";
    return "v=0\r\n"
           "o=- 1 1 IN IP4 127.0.0.1\r\n"
           "s=-\r\n"
           "t=0 0\r\n"
           "a=group:BUNDLE 0 1\r\n"
           "a=ice-lite\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=mid:0\r\n"
           "a=ice-ufrag:standin\r\n"
           "a=ice-pwd:standinstandinstandinstandin\r\n"
           "a=setup:passive\r\n"
           "a=sendonly\r\n"
           "a=rtpmap:96 H264/90000\r\n"
           "a=candidate:1 1 udp 2130706431 127.0.0.1 " + udp + " typ host\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=mid:1\r\n"
           "a=sendonly\r\n"
           "a=rtpmap:111 opus/48000/2\r\n";
  }

  Context& ctx_;
  HttpRole role_;
  const Request& req_;
  std::string remote_ip_;
  std::string target_;
  std::string user_;
};

void connection(tcp::socket socket, HttpRole role, Context& ctx) {
  beast::error_code ec;
  std::string remote = socket.remote_endpoint(ec).address().to_string();
  // Lives across requests, because a read may take in bytes of the next request, which must still
  // be there for the next turn.
  beast::flat_buffer buffer;
  for (;;) {
    Request req;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    // No Exchange is created in this mode, so the line is logged here. The blocking read returns
    // when the client closes or sends one more byte, and the socket closes without any response.
    if (role == HttpRole::Api && ctx.faults.never_ready_hang) {
      ctx.log.line("api " + std::string(req.method_string()) + " " + std::string(req.target()) + " status=none");
      char byte;
      socket.read_some(boost::asio::buffer(&byte, 1), ec);  // until the client gives up
      return;
    }
    Response res = Exchange(ctx, role, req, remote).answer();
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

}  // namespace

// The scheme must be spelled exactly "Basic " and be followed by something. The text is split at
// the first colon, so a password may contain colons: "a:b:c" gives user "a" and password "b:c".
std::optional<std::pair<std::string, std::string>> basic_credentials(std::string_view header) {
  constexpr std::string_view prefix = "Basic ";
  if (header.size() <= prefix.size() || header.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string plain = base64_decode(header.substr(prefix.size()));
  size_t colon = plain.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{plain.substr(0, colon), plain.substr(colon + 1)};
}

void serve_http(tcp::acceptor acceptor, HttpRole role, Context& ctx) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = acceptor.accept(ec);
    if (ec) {
      sleep_ms(10);  // out of descriptors, for instance: do not spin
      continue;
    }
    // The socket moves into the thread, which closes it on return. std::ref is needed because
    // std::thread copies its arguments, while connection() takes the shared context by reference.
    std::thread(connection, std::move(socket), role, std::ref(ctx)).detach();
  }
}

}  // namespace standin
