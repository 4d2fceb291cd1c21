// The local development service: session creation, the WebSocket control channel and the TLS media ingest, all on
// 127.0.0.1, scriptable from tests. Runs on a thread of its own; every method may be called from any other thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "defaults.h"
#include "update.h"

namespace devsvc {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// The media ingest: TLS with the development certificate, each publisher's RTSP bytes passed to a receiver.
struct IngestOptions {
  std::uint16_t port = 0;                    // 0: the system chooses
  std::filesystem::path cert = dev_cert();  // PEM certificate chain presented to publishers
  std::filesystem::path key = dev_key();    // its PEM private key
  // Receiver, one of the two. With `output`, each publisher gets an `ffmpeg -rtsp_flags listen` child that copies
  // the stream into `output` (the n-th publisher after the first into "<stem>-<n><extension>"), its log beside it
  // as "<file>.log"; it is started before the publisher connects (a receiver nobody used leaves only its log).
  // With `forward_port`, the bytes go to 127.0.0.1:forward_port.
  std::filesystem::path output;
  std::string ffmpeg = "ffmpeg";
  std::uint16_t forward_port = 0;
};

/// What the service binds. Every listener binds 127.0.0.1 only.
struct Options {
  std::uint16_t port = 0;                // HTTP and WebSocket; 0: the system chooses
  std::optional<IngestOptions> ingest;   // absent: no media ingest
  std::optional<UpdateOptions> update{};  // absent: no update offer (the manifest address answers 404)
};

/// The three identifiers of a created session, as the creation answer carries them.
struct SessionIds {
  std::string id;
  std::string host_key;
  std::string publish_token;
};

/// One scripted answer to POST /api/sessions.
struct CreateAnswer {
  unsigned status = 201;
  std::string body;                   // sent as is, as application/json
  std::optional<SessionIds> session;  // registered as a known session before answering
  milliseconds delay{0};              // waited before answering
};

// 201 carrying these identifiers (which need not be well formed); the session becomes known to the control channel.
CreateAnswer created(SessionIds ids);
// A refusal with `{"message": message}` as body, or `{}` without a message.
CreateAnswer refused(unsigned status, std::optional<std::string> message = std::nullopt);

/// A session-creation request as it arrived, with the status it was answered with.
struct CreateRequest {
  Clock::time_point at;
  std::string body;
  unsigned status = 0;
};

/// One thing seen on a control connection, in arrival order across all connections.
struct Received {
  enum class Kind {
    opened,   // a WebSocket upgrade was accepted; `data` is the request target
    refused,  // an upgrade was refused as scripted; `code` is the HTTP status
    stalled,  // an upgrade was left unanswered as scripted; `data` is the request target
    text,     // a text message; `data` is its text
    binary,   // a binary message
    ping,     // `data` is the payload
    pong,
    close,    // a close frame; `code` is absent when the frame had none, `data` is the reason
    ended,    // the connection is gone; `data` says how ("closed", "dropped", or the read failure)
  };
  std::uint64_t seq = 0;         // position in the log, from 0
  std::uint64_t connection = 0;  // connection number, from 1
  std::string session;           // the session id in the channel address
  Kind kind = Kind::text;
  std::string data;
  std::optional<std::uint16_t> code;
  Clock::time_point at;
};

std::string_view kind_name(Received::Kind kind);

// The "type" member of a text record that holds a JSON object, if any.
std::optional<std::string> message_type(const Received& r);

/// Something the service does on a control connection. Queued actions run in order.
struct Action {
  enum class Kind {
    send,            // send `text` as one text message
    send_binary,     // send `text` as one binary message
    ping,            // send a ping with `text` as payload (the pong is recorded)
    close,           // send a close frame with `code` (none: a frame without code) and `text` as reason
    drop,            // close the TCP connection at once, without a close frame
    stop_reading,    // read nothing more after the message now being read: no pongs, no close replies
    resume_reading,
  };
  Kind kind = Kind::send;
  std::string text;
  std::optional<std::uint16_t> code;

  static Action send(std::string text) { return {Kind::send, std::move(text), {}}; }
  static Action close(std::optional<std::uint16_t> code, std::string reason = {}) {
    return {Kind::close, std::move(reason), code};
  }
  static Action send_binary(std::string bytes) { return {Kind::send_binary, std::move(bytes), {}}; }
  static Action ping(std::string payload = {}) { return {Kind::ping, std::move(payload), {}}; }
  static Action drop() { return {Kind::drop, {}, {}}; }
  static Action stop_reading() { return {Kind::stop_reading, {}, {}}; }
  static Action resume_reading() { return {Kind::resume_reading, {}, {}}; }
};

/// How the service treats the first message on a control connection.
enum class Hello {
  answer,  // check it is the hello of a known session: answer "hello_ok", or close with 4404 (unknown session) or
           // 4401 (anything else); scripted actions wait until "hello_ok" went out
  manual,  // answer nothing; scripted actions run as soon as the connection is open
};

/// One publisher's connection to the media ingest, recorded when it ended.
struct IngestRecord {
  std::uint64_t connection = 0;     // from 1
  std::uint64_t bytes_in = 0;       // from the publisher to the receiver
  std::uint64_t bytes_out = 0;      // from the receiver to the publisher
  std::string request;              // the first line the publisher sent, e.g. "OPTIONS rtsp://… RTSP/1.0"
  std::filesystem::path output;     // the receiver's file (empty when forwarding)
  std::optional<int> receiver_exit; // the receiver's exit status (absent when forwarding or killed)
  std::string error;                // empty when the connection ended normally
  Clock::time_point started, ended;
  std::optional<Clock::time_point> handshake_done;   // when the TLS handshake completed
  std::optional<Clock::time_point> receiver_joined;  // when the receiver was connected and the copying began
};

class Service {
 public:
  // Binds the listeners and starts the service's thread. Throws std::runtime_error (boost::system::system_error)
  // when a port cannot be bound or the certificate cannot be loaded, std::invalid_argument when the ingest has not
  // exactly one receiver.
  explicit Service(Options options = {});
  // Stops the thread; open connections are dropped and receivers killed.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;                // "http://127.0.0.1:{port}"
  std::optional<std::uint16_t> ingest_port() const;
  Clock::time_point started() const;

  // Session creation. Scripted answers are used first, in order; afterwards each request with a JSON body whose
  // `invite` is 26 characters of a-z and 2-7 gets a fresh session (201), any other invite 401, an unreadable body 400.
  void script_create(CreateAnswer answer);
  void add_session(SessionIds ids);
  std::vector<SessionIds> sessions() const;
  std::vector<CreateRequest> create_requests() const;
  std::optional<CreateRequest> wait_for_create_request(milliseconds timeout, std::size_t index = 0) const;

  // Control channel scripting, in effect when the call returns. An action for a session goes to its newest open
  // connection; one for any session (empty id) to the newest open connection; it waits for one to open (and pass
  // the hello) when there is none. Must not be called on the service's own thread.
  void set_hello(Hello mode);
  void act(Action action, std::string session = {});
  void send(std::string text, std::string session = {}) { act(Action::send(std::move(text)), std::move(session)); }
  // The next `count` upgrade requests to /api/ws/ are answered with this HTTP status instead.
  void refuse_upgrades(unsigned status, unsigned count = 1);
  // The next `count` upgrade requests to /api/ws/ get no answer at all; each connection is held until the peer
  // closes it (after refusals scripted earlier).
  void stall_upgrades(unsigned count = 1);

  // What the control connections saw.
  std::vector<Received> received(std::size_t from = 0) const;
  std::optional<Received> wait_for(std::function<bool(const Received&)> pred, milliseconds timeout,
                                   std::size_t from = 0) const;
  // The first text message from `from` on whose "type" is `type`.
  std::optional<Received> wait_for_message(std::string_view type, milliseconds timeout, std::size_t from = 0) const;
  std::optional<Received> wait_for_kind(Received::Kind kind, milliseconds timeout, std::size_t from = 0) const;

  // Waits up to `timeout` until the ingest's receiver for the next publisher, started ahead, listens: then a
  // publisher's first request is answered at once. True at once when the ingest forwards; false without an ingest.
  bool next_receiver_ready(milliseconds timeout) const;
  // Media ingest connections that ended, in the order they ended.
  std::vector<IngestRecord> ingests() const;
  std::optional<IngestRecord> wait_for_ingest(milliseconds timeout, std::size_t index = 0) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A fresh identifier of `length` letters and digits.
std::string random_id(std::size_t length);

// Whether an invite has the form the service accepts: 26 characters of a-z and 2-7.
bool invite_form(std::string_view invite);

}  // namespace devsvc
