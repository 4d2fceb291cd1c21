// HTTP client: libcurl's easy interface on the runtime's blocking pool, completed on the caller's executor.
//
// Threads: a Client may be shared by tasks on any thread; each request runs on a pool thread. Body sinks and
// progress callbacks are called on that pool thread. Cancelling the awaiting task stops the transfer within about
// a second (curl checks in through its progress callback); the request then fails with Error::Cancelled. A
// request's `timeout` counts from the call (time queued for the pool included) on the client's clock: when it
// passes, the transfer is stopped in the same way and the request fails with Error::Timeout once the transfer has
// ended (a job still queued ends as soon as it reaches a pool thread). No request returns while its transfer may
// still call its sink or progress callback, so these may refer to the caller's locals. An exception thrown inside a
// request (by a sink, say) fails it with Error::Transport and the exception's text.
// Every request announces "zstd,gzip" and decodes either, unless it asks for the body as stored; loopback addresses
// never go through a proxy. Every answer body is bounded (decoded size): past its request's limit the request fails.
#pragma once

#include "core/json/bind.h"
#include "core/runtime/runtime.h"
#include "core/util/result.h"
#include "core/util/version.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

namespace net = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;

/// User name and password for HTTP basic authentication.
struct BasicAuth {
  std::string user;
  std::string password;
};

/// The body limit of a request that sets none.
inline constexpr std::uint64_t kDefaultBodyLimit = 1024 * 1024;

/// One request; a passive value built with the factories and the chainable setters below.
struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange, body included; none: no overall limit
  std::optional<BasicAuth> auth;
  bool no_proxy = false;  // never use a proxy for this request
  std::uint64_t body_limit = kDefaultBodyLimit;  // decoded bytes of the answer body, whether collected or streamed
  bool encoded = true;    // false: no Accept-Encoding is sent and the body is taken as it comes

  static Request get(std::string url);
  static Request del(std::string url);
  static Request post(std::string url);

  // Body setters set Content-Type unless a header already does.
  template <json::Shaped T>
  Request& json(const T& record) {
    return json_text(json::to_string(record));
  }
  Request& json_text(std::string written);  // a JSON body already written
  Request& text(std::string value);
  Request& bytes(std::string value);
  Request& header(std::string name, std::string value);
  Request& time_out(std::chrono::milliseconds limit);
  Request& basic_auth(std::string user, std::string password);
  Request& direct();  // no proxy
  Request& limit(std::uint64_t bytes);  // fails the request once the body grows past `bytes`
  Request& unencoded();                 // asks for the body without content encoding
};

/// A complete answer of any status. Passive value.
struct Response {
  long status = 0;
  Headers headers;   // of the final answer, in the order received
  std::string body;  // decoded (Content-Encoding removed)

  // The first header with this name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The body as UTF-8, each maximal invalid subsequence replaced by U+FFFD (util::lossy_utf8).
  std::string text() const;
  bool success() const { return status >= 200 && status <= 299; }
};

/// Why a request produced no answer.
struct Error {
  enum class Kind { Transport, Timeout, Cancelled, File, TooLarge };
  Kind kind;
  std::string message;  // curl's (or the file system's) description; for TooLarge "the answer is larger than {}"
};

template <class T>
using Outcome = util::Result<T, Error>;

/// Settings shared by every request of a client.
struct ClientOptions {
  std::optional<std::chrono::seconds> read_timeout;  // a request fails when no data arrives for this long
  std::chrono::seconds connect_timeout{30};
  std::string user_agent = std::string("cindral/") + util::VERSION;
  runtime::Clock* clock = &runtime::steady_clock();  // what request time-outs are measured on; outlives the client
};

// Receives the body as it arrives, with the answer's status; returning false stops the transfer (Cancelled).
using BodySink = std::function<bool(long status, std::string_view chunk)>;
// Receives the body as it arrives, with the answer's head (status and headers) as known so far; returning false
// stops the transfer (Cancelled).
using HeadSink = std::function<bool(const Response& head, std::string_view chunk)>;
// Download progress: bytes so far and the announced length, if any; returning false stops the download.
using Progress = std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)>;

class Client {
 public:
  // Requests run on `pool`. Initialises libcurl once per process.
  explicit Client(runtime::BlockingPool pool, ClientOptions options = {});

  // Sends `request` and collects the whole answer.
  net::awaitable<Outcome<Response>> send(Request request);

  // Sends `request` and hands the body to `sink` chunk by chunk; the Response's body stays empty.
  net::awaitable<Outcome<Response>> stream(Request request, BodySink sink);
  net::awaitable<Outcome<Response>> stream(Request request, HeadSink sink);

  // Downloads into `target` through a temporary file beside it, renamed over `target` once complete. Only a
  // 2xx answer is written; any other status is returned (with its body) and no file is made. Nothing is left
  // behind on failure.
  net::awaitable<Outcome<Response>> download(Request request, std::filesystem::path target, Progress progress);

 private:
  template <class Job>
  net::awaitable<Outcome<Response>> run(Job job, std::optional<std::chrono::milliseconds> timeout);

  runtime::BlockingPool pool_;
  ClientOptions options_;
};

}  // namespace http
