// The service's answers to session creation. For every input: an answer that reads (a created session or a
// refusal's body) writes back to text that reads back equal; a session passes the identifier check exactly when
// its three texts lie in the documented range; and its links are the base URL, the id and the host key joined as
// documented.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/json/bind.h"
#include "core/session/created.h"

namespace {

using fuzz::check;

constexpr std::string_view kBase = "http://127.0.0.1:8080";

bool identifier(const std::string& text) {
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

template <class T>
void written_and_read(const T& value, const char* what) {
  for (auto style : {json::Style::compact, json::Style::pretty}) {
    auto back = json::read_text<T>(json::to_string(value, style));
    check(back.ok() && *back == value, what);
  }
}

void created(std::string_view text) {
  auto c = json::read_text<session::Created>(text);
  if (!c) return;
  written_and_read(*c, "Created written and read back");
  const bool ok = identifier(c->id) && identifier(c->host_key) && identifier(c->publish_token);
  check(session::well_formed(*c) == ok, "well_formed accepts exactly 1 to 64 letters, digits, - and _");
  auto links = session::links(kBase, *c);
  check(links.viewer == std::string(kBase) + "/" + c->id, "viewer link");
  check(links.control == links.viewer + "#" + c->host_key, "control page link");
}

void error_body(std::string_view text) {
  auto body = json::read_text<session::ErrorBody>(text);
  if (body) written_and_read(*body, "ErrorBody written and read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  created(text);
  error_body(text);
  return 0;
}
