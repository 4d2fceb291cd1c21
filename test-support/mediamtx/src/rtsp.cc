// RTSP publishing over TCP: OPTIONS, ANNOUNCE, SETUP (interleaved only), RECORD, then interleaved RTP and RTCP
// whose payload bytes are counted for the stream. Every request but OPTIONS needs a user with the "publish"
// permission; a request without valid credentials is answered with a Basic challenge.
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <map>
#include <thread>

#include "servers.h"

namespace standin {
namespace {

using tcp = boost::asio::ip::tcp;
namespace net = boost::asio;

struct RtspRequest {
  std::string method;
  std::string uri;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // name must be given in lower case, as the keys are stored. A missing header and an empty one
  // both give an empty string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  // Text of blanks alone has to return here, since substr() throws when its start is npos.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The path of an rtsp:// URI without leading and trailing "/", or empty.
std::string uri_path(const std::string& uri) {
  size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return {};
  size_t slash = uri.find('/', scheme + 3);
  if (slash == std::string::npos) return {};
  std::string p = uri.substr(slash + 1);
  // The query goes first, so that a slash in front of it becomes the last character: "cam/?x=1"
  // turns into "cam/" and then "cam".
  p = p.substr(0, p.find('?'));
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Serves one connection from start to end. ANNOUNCE claims a path and sets path_, SETUP counts
// tracks, and RECORD sets recording_ and marks the stream ready. source_id_ proves ownership in
// each State call that changes the stream.
class Publisher {
 public:
  Publisher(tcp::socket socket, Context& ctx) : socket_(std::move(socket)), ctx_(ctx), source_id_(random_uuid()) {
    boost::system::error_code ec;
    remote_ = socket_.remote_endpoint(ec).address().to_string();
  }

  // Runs however run() ended, so a dropped connection frees its path just as TEARDOWN does. An
  // empty path_ means that no claim succeeded and there is nothing to release.
  ~Publisher() {
    if (path_.empty()) return;
    ctx_.state.release(path_, source_id_);
    ctx_.log.line("rtsp closed path=" + path_ + " bytes=" + std::to_string(received_));
  }

  void run() {
    for (;;) {
      // One byte is enough to tell the two kinds of input apart: "$" opens an interleaved frame,
      // anything else a request.
      if (!fill(1)) return;
      if (buffer_[0] == '$') {
        if (!fill(4)) return;
        // The header is "$", a channel byte and a big-endian length: 0x05 0xDC gives 5 * 256 + 220
        // = 1500. The casts keep bytes from 0x80 up from being sign-extended.
        size_t len = (static_cast<unsigned char>(buffer_[2]) << 8) | static_cast<unsigned char>(buffer_[3]);
        if (!fill(4 + len)) return;
        // Frames that arrive before RECORD are consumed but not counted.
        if (recording_) {
          ctx_.state.add_bytes(path_, source_id_, len);
          received_ += len;
        }
        // Removes just this frame; whatever was read beyond it is the start of the next frame or
        // request.
        buffer_.erase(0, 4 + len);
        continue;
      }
      auto req = read_request();
      if (!req) return;
      if (!respond(*req)) return;
    }
  }

 private:
  // Makes the buffer hold at least n bytes; false at the end of the connection.
  bool fill(size_t n) {
    char chunk[16384];
    // Returns at once if enough is buffered already. A read may bring more than n bytes, and the
    // surplus stays in buffer_ for later calls.
    while (buffer_.size() < n) {
      boost::system::error_code ec;
      size_t got = socket_.read_some(net::buffer(chunk), ec);
      if (ec || got == 0) return false;
      buffer_.append(chunk, got);
    }
    return true;
  }

  std::optional<RtspRequest> read_request() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      // Asking for one byte more than is held forces a further read. A head that passes 64 KiB
      // without its blank line ends the connection.
      if (buffer_.size() > 65536 || !fill(buffer_.size() + 1)) return std::nullopt;
    }
    RtspRequest req;
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The URI lies between the first and the last space. A line with a single space has a equal to
    // b and is rejected; the protocol version is not checked.
    size_t a = first.find(' '), b = first.rfind(' ');
    if (a == std::string::npos || b == a) return std::nullopt;
    req.method = first.substr(0, a);
    req.uri = first.substr(a + 1, b - a - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      // Splits at the first colon, so values such as URIs keep theirs. Lines without a colon are
      // skipped, and a repeated header keeps its last value.
      if (colon != std::string::npos) req.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
      pos = e + 2;
    }
    // A missing header yields 0 and so an empty body. Bodies above 1 MiB end the connection, and
    // fill() must succeed before the body is cut from the buffer.
    size_t length = std::strtoul(req.header("content-length").c_str(), nullptr, 10);
    if (length > 1 << 20 || !fill(length)) return std::nullopt;
    req.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return req;
  }

  // Echoes the request's CSeq, by which the client matches the answer. The line is logged before
  // the write, and false after a failed write makes run() stop.
  bool send(const RtspRequest& req, int status, const std::string& reason,
            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string out = "RTSP/1.0 " + std::to_string(status) + " " + reason + "\r\n";
    out += "CSeq: " + req.header("cseq") + "\r\n";
    out += "Server: mediamtx-standin\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    ctx_.log.line("rtsp " + req.method + " " + req.uri + " user=" + (user_.empty() ? "-" : user_) +
                  " status=" + std::to_string(status));
    boost::system::error_code ec;
    net::write(socket_, net::buffer(out), ec);
    return !ec;
  }

  // Checked anew for every request but OPTIONS. user_ outlives the request, so a later OPTIONS is
  // logged under the last name presented.
  bool authorised(const RtspRequest& req) {
    auto creds = basic_credentials(req.header("authorization"));
    if (!creds) return false;
    user_ = creds->first;
    const User* u = ctx_.config.authenticate(creds->first, creds->second);
    return u != nullptr && u->may("publish") && u->allowed_from(remote_);
  }

  // The first eight characters of the UUID, those before its first dash.
  std::string session() const { return source_id_.substr(0, 8) + ";timeout=60"; }

  bool respond(const RtspRequest& req) {
    if (req.method == "OPTIONS")
      return send(req, 200, "OK", {{"Public", "ANNOUNCE, SETUP, RECORD, GET_PARAMETER, SET_PARAMETER, TEARDOWN"}});
    if (!authorised(req))
      return send(req, 401, "Unauthorized", {{"WWW-Authenticate", "Basic realm=\"mediamtx-standin\""}});
    if (req.method == "ANNOUNCE") return announce(req);
    if (req.method == "SETUP") return setup(req);
    if (req.method == "RECORD") {
      // RECORD needs a claimed path and at least one successful SETUP.
      if (path_.empty() || tracks_set_up_ == 0) return send(req, 455, "Method Not Valid In This State");
      recording_ = true;
      // From this moment WHEP offers for the path are accepted.
      ctx_.state.set_ready(path_, source_id_);
      return send(req, 200, "OK", {{"Session", session()}});
    }
    if (req.method == "GET_PARAMETER" || req.method == "SET_PARAMETER") return send(req, 200, "OK");
    if (req.method == "TEARDOWN") {
      send(req, 200, "OK");
      // False ends run(), and the destructor then releases the path.
      return false;
    }
    return send(req, 501, "Not Implemented");
  }

  bool announce(const RtspRequest& req) {
    std::string path = uri_path(req.uri);
    // A non-empty path_ means this connection has already announced, and it may hold one path
    // only.
    if (path.empty() || !path_.empty() || lower(req.header("content-type")) != "application/sdp")
      return send(req, 400, "Bad Request");
    std::vector<std::string> tracks;
    size_t pos = 0;
    // Takes the codec name between the space and the slash: "a=rtpmap:96 H264/90000" gives "H264".
    // The 9 skips the marker itself, so the next search moves on.
    while ((pos = req.body.find("a=rtpmap:", pos)) != std::string::npos) {
      pos += 9;
      size_t space = req.body.find(' ', pos), slash = req.body.find('/', pos);
      if (space != std::string::npos && slash != std::string::npos && slash > space)
        tracks.push_back(req.body.substr(space + 1, slash - space - 1));
    }
    if (req.body.find("m=") == std::string::npos) return send(req, 400, "Bad Request");
    // path_ is set only after the claim succeeds; SETUP and RECORD rely on it to mean that the
    // path is owned.
    if (!ctx_.state.claim(path, source_id_, tracks)) return send(req, 400, "Bad Request");
    path_ = path;
    return send(req, 200, "OK");
  }

  bool setup(const RtspRequest& req) {
    std::string transport = req.header("transport");
    size_t inter = transport.find("interleaved=");
    if (path_.empty()) return send(req, 455, "Method Not Valid In This State");
    if (transport.find("RTP/AVP/TCP") == std::string::npos || inter == std::string::npos)
      return send(req, 461, "Unsupported Transport");
    // Keeps the channel pair to send back: "interleaved=0-1;mode=record" gives "0-1". The 12 is
    // the length of "interleaved=".
    std::string channels = transport.substr(inter + 12);
    channels = channels.substr(0, channels.find(';'));
    ++tracks_set_up_;
    return send(req, 200, "OK",
                {{"Transport", "RTP/AVP/TCP;unicast;interleaved=" + channels}, {"Session", session()}});
  }

  tcp::socket socket_;
  Context& ctx_;
  std::string source_id_;
  std::string remote_;
  std::string buffer_;
  std::string user_;
  std::string path_;
  int tracks_set_up_ = 0;
  bool recording_ = false;
  uint64_t received_ = 0;
};

}  // namespace

void serve_rtsp(tcp::acceptor acceptor, Context& ctx) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = acceptor.accept(ec);
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // The Publisher is a temporary, destroyed when run() returns, which releases the path and
    // closes the socket. The lambda is mutable because it moves the socket out of its capture.
    std::thread([s = std::move(socket), &ctx]() mutable { Publisher(std::move(s), ctx).run(); }).detach();
  }
}

}  // namespace standin
