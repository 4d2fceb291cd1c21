// The service's answers to session creation, the check of a created session's identifiers and its two links.
#pragma once

#include "core/json/bind.h"

#include <optional>
#include <string>
#include <string_view>

namespace session {

/// A created session: the body of a successful creation answer. Members other than the three are ignored; each
/// is a required JSON string. Passive value.
struct Created {
  std::string id;             // last segment of the channel address and of both links
  std::string host_key;       // written after "#" in the control page link
  std::string publish_token;  // the hello's secret and the RTSP password

  bool operator==(const Created&) const = default;
};

/// The body of a creation request: the invite and the application's version.
struct CreateRequest {
  std::string invite;
  std::string version;
};

/// The body of a refusal answer: an optional `message` (missing and null both mean absent).
struct ErrorBody {
  std::optional<std::string> message;

  bool operator==(const ErrorBody&) const = default;
};

constexpr auto json_shape(json::Tag<Created>) {
  return json::record<Created>("struct Created", json::ArrayForm::prefix,  //
                               json::field("id", &Created::id),            //
                               json::field("hostKey", &Created::host_key),
                               json::field("publishToken", &Created::publish_token));
}

constexpr auto json_shape(json::Tag<CreateRequest>) {
  return json::record<CreateRequest>("struct CreateRequest", json::ArrayForm::none,
                                     json::field("invite", &CreateRequest::invite),
                                     json::field("version", &CreateRequest::version));
}

constexpr auto json_shape(json::Tag<ErrorBody>) {
  return json::record<ErrorBody>("struct ErrorBody", json::ArrayForm::prefix,
                                 json::field("message", &ErrorBody::message));
}

// True when id, host key and publish token are each 1 to 64 bytes of ASCII letters, digits, "-" or "_".
bool well_formed(const Created& created);

/// The viewer link ("{base}/{id}") and the control page link ("{base}/{id}#{host key}").
struct Links {
  std::string viewer;
  std::string control;

  bool operator==(const Links&) const = default;
};

// The base URL is used exactly as given.
Links links(std::string_view base_url, const Created& created);

}  // namespace session
