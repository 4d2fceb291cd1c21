/*
 * Asks the service for its Discord login page, checks the address it names and has the platform
 * open it. `App::discord_login` starts `login_link` as a task of its own and keeps it in `logins`;
 * the task reports one event whether or not a page was opened. The platform pointer is shared with
 * the session under a mutex, so `take_back` waits for an `open_url` in progress and later calls
 * find null.
 */
#include "core/app/login.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/app/app.h"
#include "core/http/client.h"
#include "core/json/bind.h"

namespace app {

namespace {

namespace urls = boost::urls;

/// The login request's body.
struct LoginRequest {
  std::string id;   // the session id
  std::string key;  // the publish token
};

/// The parts of a login answer the app reads: an object whose "url" is a text; other members are ignored.
struct LoginAnswer {
  std::optional<std::string> url;
};

constexpr auto json_shape(json::Tag<LoginRequest>) {
  return json::record<LoginRequest>("struct LoginRequest", json::ArrayForm::none,
                                    json::field("id", &LoginRequest::id), json::field("key", &LoginRequest::key));
}

constexpr auto json_shape(json::Tag<LoginAnswer>) {
  return json::record<LoginAnswer>("struct LoginAnswer", json::ArrayForm::none,
                                   json::field("url", &LoginAnswer::url));
}

// The port a URL reaches: its own, else its scheme's usual one.
std::uint16_t effective_port(const urls::url& u) {
  if (u.has_port()) return u.port_number();
  if (u.scheme_id() == urls::scheme::https || u.scheme_id() == urls::scheme::wss) return 443;
  if (u.scheme_id() == urls::scheme::http || u.scheme_id() == urls::scheme::ws) return 80;
  return 0;
}

}  // namespace

bool LentPlatform::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  if (!platform_) return false;
  platform_->open_url(url);
  return true;
}

void LentPlatform::take_back() {
  std::lock_guard lock(mu_);
  platform_ = nullptr;
}

std::optional<std::string> usable_login_url(std::string_view base_url, std::string_view url) {
  auto page = urls::parse_absolute_uri(url);
  auto base = urls::parse_absolute_uri(base_url);
  if (!page || !base) return std::nullopt;
  urls::url p(*page), b(*base);
  // Normalising comes before the comparisons, so letter case in the scheme or host does not matter
  // and "/discord/./start" counts as "/discord/start".
  p.normalize();
  b.normalize();
  if (p.scheme() != b.scheme() || p.encoded_host() != b.encoded_host() || effective_port(p) != effective_port(b))
    return std::nullopt;
  // Only the path is compared; a query stays in the returned address.
  if (p.encoded_path() != "/discord/start") return std::nullopt;
  return std::string(p.buffer());
}

net::awaitable<void> login_link(std::string base_url, std::string session_id, std::string publish_token,
                                runtime::Sender<control::Event> events, std::shared_ptr<LentPlatform> platform,
                                runtime::BlockingPool blocking) {
  http::Client client(blocking);
  auto request = http::Request::post(base_url + "/api/discord/login");
  request.json(LoginRequest{session_id, publish_token}).time_out(std::chrono::seconds(10));
  auto answer = co_await client.send(std::move(request));

  // A failed request, an error status, an unreadable body, a missing "url" and a refused address
  // all leave this empty, and so end as `opened` false.
  std::optional<std::string> page;
  if (answer.ok() && answer.value().success()) {
    auto body = json::read_text<LoginAnswer>(answer.value().body);
    if (body.ok() && body.value().url) page = usable_login_url(base_url, *body.value().url);
  }
  const bool opened = page && platform->open_url(*page);
  events.send(control::Event{{control::Event::DiscordLogin{opened}}});
}

net::awaitable<void> App::discord_login() {
  // Detaching an ended login reports the failure it may have ended with.
  std::erase_if(logins, [](runtime::Task<void>& login) {
    // Running logins stay in the list; ended ones are cleared here, as the next login starts.
    if (!login.is_finished()) return false;
    login.detach();
    return true;
  });
  auto ex = co_await net::this_coro::executor;
  auto login = login_link(environment->server, created.id, created.publish_token, event_tx, lent_platform,
                          machine.blocking);
  logins.push_back(runtime::spawn(ex, std::move(login)));
}

}  // namespace app
