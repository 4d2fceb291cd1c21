// The stand-in's listeners. Each accepts on its own thread and serves every connection on a thread of its own;
// the process ends by signal, so neither threads nor sockets are ever torn down.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "config.h"
#include "state.h"

namespace standin {

/// Everything a connection needs; lives for the whole process.
struct Context {
  const Config& config;
  const Faults& faults;
  State& state;
  RequestLog& log;
};

enum class HttpRole { Api, Webrtc };

/// Serves the control API or the WHEP endpoint on an already listening acceptor.
void serve_http(boost::asio::ip::tcp::acceptor acceptor, HttpRole role, Context& ctx);

/// Serves RTSP publishing over TCP (interleaved) on an already listening acceptor.
void serve_rtsp(boost::asio::ip::tcp::acceptor acceptor, Context& ctx);

/// The user and password of an HTTP "Basic" Authorization value, if it is one.
std::optional<std::pair<std::string, std::string>> basic_credentials(std::string_view header);

}  // namespace standin
