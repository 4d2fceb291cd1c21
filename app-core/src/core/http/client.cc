/*
 * Performs HTTP requests as blocking libcurl transfers on pool threads and hands each result back
 * to the awaiting coroutine. The Client methods pack the request and a copy of the options into a
 * job, and run awaits it, racing it against the clock when there is a time-out. Inside the job,
 * perform configures an easy handle and curl calls back with headers, body chunks and progress,
 * which meet in one Transfer on the job's stack. Flags left there decide which error is returned.
 * Downloads add a sink that fills a PendingFile, renamed into place after a complete 2xx answer.
 */
#include "core/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime/runtime.h"
#include "core/util/lossy_utf8.h"

namespace http {

namespace {

constexpr std::size_t kErrorBodyLimit = 64 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The end is also stripped of CR and LF because curl passes each header line with its line ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Receives the body with the answer's status and headers as known so far; false stops the transfer.
using Sink = std::function<bool(const Response& head, std::string_view chunk)>;

/// What the curl callbacks of one transfer share; lives on the blocking thread's stack.
struct Transfer {
  const std::atomic<bool>& stop;
  const Sink* sink;  // null: collect the body into `response`
  CURL* curl;
  std::uint64_t limit;  // body bytes allowed
  Response response{};
  std::uint64_t received = 0;
  bool refused = false;   // the sink asked to stop
  bool too_large = false;  // the body grew past `limit`
  std::exception_ptr failure{};  // thrown inside a callback; never let through curl's C frames
  char error[CURL_ERROR_SIZE] = {};
};

/// "{n} GiB", "{n} MiB", "{n} KiB" when `bytes` is a whole number of one, else "{n} bytes".
std::string size_text(std::uint64_t bytes) {
  // Largest unit first, and only exact multiples: 1048576 becomes "1 MiB", 1610612736 (1.5 GiB)
  // becomes "1536 MiB", and 1500 stays "1500 bytes".
  constexpr std::pair<std::uint64_t, const char*> kUnits[] = {{1ULL << 30, "GiB"}, {1ULL << 20, "MiB"}, {1ULL << 10, "KiB"}};
  for (auto [unit, name] : kUnits)
    if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + " " + name;
  return std::to_string(bytes) + " bytes";
}

/// Runs a callback's work; an exception (memory exhaustion above all) is kept for after the transfer and the
/// transfer is stopped, since it must not unwind through libcurl.
template <class F>
size_t guarded(Transfer* t, F&& work) {
  try {
    return work();
  } catch (...) {
    t->failure = std::current_exception();
    return 0;  // any short count aborts the transfer
  }
}

/// What an exception inside a request (a sink's, above all) makes of it: a transport failure with its text.
Error failure_error(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return Error{Error::Kind::Transport, "out of memory while receiving the answer"};
  } catch (const std::exception& e) {
    return Error{Error::Kind::Transport, e.what()};
  } catch (...) {
    return Error{Error::Kind::Transport, "unknown failure while receiving the answer"};
  }
}

// curl calls this once per header line, the status line and the closing blank line included; the
// blank line has no colon and is skipped, but its full length is still returned so that the
// transfer goes on.
size_t take_header(Transfer* t, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new answer begins (after 100 Continue, for one)
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = status;
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return line.size();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, [&] { return take_header(t, std::string_view(data, size * count)); });
}

// Checks the limit before anything is stored or passed on. With a limit of 1000 and 900 received,
// a chunk of 100 is taken and one of 101 fails the transfer. `received` never exceeds `limit`, so
// the subtraction cannot wrap.
size_t take_body(Transfer* t, std::string_view chunk) {
  if (t->stop) return 0;  // any short count aborts the transfer
  if (chunk.size() > t->limit - t->received) {
    t->too_large = true;
    return 0;
  }
  t->received += chunk.size();
  if (!t->sink) {
    t->response.body.append(chunk);
    return chunk.size();
  }
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response.status);
  if (!(*t->sink)(t->response, chunk)) {
    t->refused = true;
    return 0;
  }
  return chunk.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, [&] { return take_body(t, std::string_view(data, size * count)); });
}

// curl calls this also while no data flows, so a stopped request ends even on a silent connection;
// a non-zero result aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop ? 1 : 0;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

Outcome<Response> perform(const Request& req, const ClientOptions& opts, const std::atomic<bool>& stop,
                          const Sink* sink) {
  if (stop) return util::Err{Error{Error::Kind::Cancelled, "cancelled"}};  // cancelled while queued for the pool
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return util::Err{Error{Error::Kind::Transport, "could not create a curl handle"}};
  Transfer t{stop, sink, curl.get(), req.body_limit};
  CURL* c = curl.get();

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this curl may use signals for time-outs, which disturb a process with many threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Setting this also makes curl decode the body, so the callbacks and the limit see decoded
  // bytes; unset, the body arrives as it was sent.
  if (req.encoded) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "zstd,gzip");
  curl_easy_setopt(c, CURLOPT_USERAGENT, opts.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count() * 1000));
  // curl counts this from the start of the transfer, while run counts the same limit from the
  // call, queueing included.
  if (req.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout->count()));
  if (opts.read_timeout) {
    // Together these end a transfer that stays below 1 byte per second for the whole of
    // `read_timeout`; curl reports it as a time-out.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opts.read_timeout->count()));
  }
  // curl honours http_proxy and friends; loopback must never go through one.
  curl_easy_setopt(c, CURLOPT_NOPROXY, req.no_proxy ? "*" : "127.0.0.1,localhost,::1");
  if (req.auth) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, req.auth->user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.auth->password.c_str());
  }

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  static const std::string empty;
  // A POST without a body is given an empty one; otherwise curl would take the data from its read
  // callback, by default standard input.
  if (req.body || req.method == "POST") {
    const std::string& body = req.body ? *req.body : empty;
    // curl does not copy the body, so it must outlive the transfer: it is the request's own or the
    // static empty string. The explicit size keeps bodies with NUL bytes whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  }

  std::unique_ptr<curl_slist, CurlFree> headers;
  auto add = [&](const std::string& line) {
    // Appending returns the head of the same list, or null with the old list intact. Ownership is
    // released before the reset because resetting alone would free the list that `next` points to.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  // curl drops a header written as "Name:" with nothing after it; "Name;" is its form for sending
  // one with an empty value.
  for (auto& [name, value] : req.headers) add(value.empty() ? name + ";" : name + ": " + value);
  add("Expect:");  // no 100-continue round trip for larger bodies
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error);

  CURLcode rc = curl_easy_perform(c);
  // What the callbacks recorded is tested before `rc`, because curl only reports their short
  // counts as a generic write error.
  if (t.failure) return util::Err{failure_error(t.failure)};
  if (t.too_large) {
    return util::Err{Error{Error::Kind::TooLarge, "the answer is larger than " + size_text(req.body_limit)}};
  }
  if (rc != CURLE_OK) {
    std::string message = t.error[0] ? t.error : curl_easy_strerror(rc);
    // Looked at only when the transfer failed, so an answer that was complete before the stop came
    // is still returned.
    if (stop || t.refused) return util::Err{Error{Error::Kind::Cancelled, "cancelled"}};
    auto kind = rc == CURLE_OPERATION_TIMEDOUT ? Error::Kind::Timeout : Error::Kind::Transport;
    return util::Err{Error{kind, std::move(message)}};
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

/// A file written under a temporary name beside its target, renamed over the target on commit.
class PendingFile {
 public:
  explicit PendingFile(std::filesystem::path target) : target_(std::move(target)) {
    // Appended to the full name, so "a.zip" becomes "a.zip.download" in the same directory;
    // staying on one file system is what lets the rename replace the target in one step.
    temp_ = target_;
    temp_ += ".download";
  }
  // Runs on every way out of a download, so an uncommitted temporary file is removed after a
  // failed write, a cancelled transfer or a failed rename.
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (opened_ && !committed_) ::unlink(temp_.c_str());
  }

  // Empty on success, else the file system's error text.
  std::string write(std::string_view data) {
    // Opened by the first write, so an answer that never writes creates no file.
    if (auto e = open(); !e.empty()) return e;
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return error("write");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::string commit() {
    // A successful answer with an empty body has had no write, so the file is created here.
    if (auto e = open(); !e.empty()) return e;
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete contents.
    if (::fsync(fd_) != 0) return error("fsync");
    int fd = fd_;
    // Cleared before closing, so the destructor does not close the descriptor again, even when
    // close fails.
    fd_ = -1;
    if (::close(fd) != 0) return error("close");
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return error("rename");
    committed_ = true;
    return {};
  }

 private:
  std::string open() {
    if (opened_) return {};
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return error("open");
    opened_ = true;
    return {};
  }
  std::string error(const char* what) const {
    return std::string(what) + " " + temp_.string() + ": " + std::strerror(errno);
  }

  std::filesystem::path target_, temp_;
  int fd_ = -1;
  bool opened_ = false;
  bool committed_ = false;
};

// The Content-Length as a number, or none when it is absent, empty or holds anything but digits.
// It counts bytes as sent, before any decoding.
std::optional<std::uint64_t> announced_length(const Response& head) {
  auto value = head.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : *value) {
    // The bound makes sure n * 10 + 9 still fits; "120" builds up as 1, 12, 120.
    if (ch < '0' || ch > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return n;
}

Outcome<Response> perform_download(const Request& req, const ClientOptions& opts, const std::atomic<bool>& stop,
                                   const std::filesystem::path& target, const Progress& progress) {
  PendingFile file(target);
  std::string file_error;
  std::string refused_body;
  std::uint64_t received = 0;
  // The status chooses the path: 2xx chunks go to the file, others are kept in memory up to
  // kErrorBodyLimit. Returning true past that point lets the transfer finish, so the caller gets
  // the answer and not a cancellation.
  Sink sink = [&](const Response& head, std::string_view chunk) {
    if (!head.success()) {
      if (refused_body.size() < kErrorBodyLimit) refused_body.append(chunk.substr(0, kErrorBodyLimit - refused_body.size()));
      return true;
    }
    file_error = file.write(chunk);
    if (!file_error.empty()) return false;
    received += chunk.size();
    return !progress || progress(received, announced_length(head));
  };
  auto outcome = perform(req, opts, stop, &sink);
  // Checked first: a sink that stopped for a file error makes perform report Cancelled, which
  // would hide the cause.
  if (!file_error.empty()) return util::Err{Error{Error::Kind::File, file_error}};
  if (!outcome.ok()) return outcome;
  if (!outcome->success()) {
    outcome->body = std::move(refused_body);
    return outcome;
  }
  if (auto e = file.commit(); !e.empty()) return util::Err{Error{Error::Kind::File, e}};
  return outcome;
}

}  // namespace

namespace {
Request with_method(std::string method, std::string url) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}
}  // namespace

Request Request::get(std::string url) { return with_method("GET", std::move(url)); }
Request Request::del(std::string url) { return with_method("DELETE", std::move(url)); }
Request Request::post(std::string url) { return with_method("POST", std::move(url)); }

namespace {
// Looks at the headers present now, so a caller's own Content-Type must be added before the body
// setter; header() appends and replaces nothing.
void default_content_type(Request& r, const char* type) {
  for (auto& [name, value] : r.headers)
    if (iequals(name, "Content-Type")) return;
  r.headers.emplace_back("Content-Type", type);
}
}  // namespace

Request& Request::json_text(std::string written) {
  body = std::move(written);
  default_content_type(*this, "application/json");
  return *this;
}
Request& Request::text(std::string value) {
  body = std::move(value);
  default_content_type(*this, "text/plain; charset=utf-8");
  return *this;
}
Request& Request::bytes(std::string value) {
  body = std::move(value);
  default_content_type(*this, "application/octet-stream");
  return *this;
}
Request& Request::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
Request& Request::time_out(std::chrono::milliseconds limit) {
  timeout = limit;
  return *this;
}
Request& Request::basic_auth(std::string user, std::string password) {
  auth = BasicAuth{std::move(user), std::move(password)};
  return *this;
}
Request& Request::direct() {
  no_proxy = true;
  return *this;
}
Request& Request::limit(std::uint64_t bytes) {
  body_limit = bytes;
  return *this;
}
Request& Request::unencoded() {
  encoded = false;
  return *this;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::string Response::text() const { return util::lossy_utf8(body); }

Client::Client(runtime::BlockingPool pool, ClientOptions options) : pool_(pool), options_(std::move(options)) {
  init_curl_once();
}

// The transfer runs on the pool; its time-out holds from now, whether the job is still queued or curl is busy.
// When it passes, the transfer is told to stop and the request fails once the job has returned: a sink may refer
// to its caller's frame, so no request returns while its transfer can still call the sink.
template <class Job>
net::awaitable<Outcome<Response>> Client::run(Job job, std::optional<std::chrono::milliseconds> timeout) {
  std::exception_ptr failure;
  std::optional<Outcome<Response>> outcome;
  if (!timeout) {
    auto transfer = runtime::async_blocking_stoppable(pool_, std::move(job), net::as_tuple(net::use_awaitable));
    std::tie(failure, outcome) = co_await std::move(transfer);
  } else {
    auto ex = co_await net::this_coro::executor;
    // Fixed before the job is queued, so waiting for a pool thread uses up the time-out.
    const auto due = options_.clock->now() + *timeout;
    // The group ends when both have: the limit stops the transfer (its stop flag), the transfer ends the limit.
    auto group = net::experimental::make_parallel_group(
        net::bind_executor(ex, runtime::async_blocking_stoppable(pool_, std::move(job), net::deferred)),
        net::bind_executor(ex, options_.clock->async_wait_until(due, net::deferred)));
    // wait_for_one cancels the slower operation when the first completes, yet the await resumes
    // only after both have. order[0] names the first: 0 for the transfer, 1 for the clock.
    auto [order, thrown, finished, limit_error] =
        co_await group.async_wait(net::experimental::wait_for_one(), net::use_awaitable);
    // A clock wait that ended with an error did not reach its time, so the transfer's own result
    // is used then. When the limit came first, the result is a time-out whatever the transfer
    // returned.
    if (order[0] == 1 && !limit_error) {
      co_return util::Err{
          Error{Error::Kind::Timeout, fmt::format("Operation timed out after {} milliseconds", timeout->count())}};
    }
    failure = thrown;
    outcome = std::move(finished);
  }
  // Covers exceptions thrown outside curl's callbacks, which perform did not turn into an error
  // itself.
  if (failure) co_return util::Err{failure_error(failure)};
  co_return std::move(*outcome);
}

net::awaitable<Outcome<Response>> Client::send(Request request) {
  const auto timeout = request.timeout;
  auto job = [request = std::move(request), opts = options_](const std::atomic<bool>& stop) {
    return perform(request, opts, stop, nullptr);
  };
  auto op = run(std::move(job), timeout);
  co_return co_await std::move(op);
}

net::awaitable<Outcome<Response>> Client::stream(Request request, BodySink sink) {
  const auto timeout = request.timeout;
  auto job = [request = std::move(request), opts = options_, sink = std::move(sink)](const std::atomic<bool>& stop) {
    // Bridges a sink taking a status to one taking the whole head; `adapt` lives in the job's
    // frame, as long as the transfer that points to it.
    Sink adapt = [&sink](const Response& head, std::string_view chunk) { return sink(head.status, chunk); };
    return perform(request, opts, stop, &adapt);
  };
  auto op = run(std::move(job), timeout);
  co_return co_await std::move(op);
}

net::awaitable<Outcome<Response>> Client::stream(Request request, HeadSink sink) {
  const auto timeout = request.timeout;
  auto job = [request = std::move(request), opts = options_, sink = std::move(sink)](const std::atomic<bool>& stop) {
    return perform(request, opts, stop, &sink);
  };
  auto op = run(std::move(job), timeout);
  co_return co_await std::move(op);
}

net::awaitable<Outcome<Response>> Client::download(Request request, std::filesystem::path target, Progress progress) {
  const auto timeout = request.timeout;
  auto job = [request = std::move(request), opts = options_, target = std::move(target),
              progress = std::move(progress)](const std::atomic<bool>& stop) {
    return perform_download(request, opts, stop, target, progress);
  };
  auto op = run(std::move(job), timeout);
  co_return co_await std::move(op);
}

}  // namespace http
