/*
 * Asks the system for four unused loopback ports by binding real sockets, whose destructors
 * release them on return so that MediaMTX can bind them.
 */
#include "core/direct/ports.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace direct {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;

util::Result<Ports> free_ports() {
  net::io_context io;
  boost::system::error_code ec;
  const auto loopback = net::ip::address_v4::loopback();
  // All three stay open until the function returns; closing one inside the loop would let the
  // system hand out its port again.
  tcp::acceptor listeners[3] = {tcp::acceptor(io), tcp::acceptor(io), tcp::acceptor(io)};
  uint16_t tcp_ports[3] = {};
  for (int k = 0; k < 3; ++k) {
    tcp::acceptor& a = listeners[k];
    a.open(tcp::v4(), ec);
    // Port 0 lets the system choose, so the number is known only from local_endpoint after the
    // bind.
    if (!ec) a.bind(tcp::endpoint(loopback, 0), ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) tcp_ports[k] = a.local_endpoint(ec).port();
    if (ec) return util::err(ec.message());
  }
  udp::socket media(io);
  media.open(udp::v4(), ec);
  if (!ec) media.bind(udp::endpoint(loopback, 0), ec);
  uint16_t udp_port = 0;
  if (!ec) udp_port = media.local_endpoint(ec).port();
  if (ec) return util::err(ec.message());
  return Ports{tcp_ports[0], tcp_ports[1], tcp_ports[2], udp_port};
}

}  // namespace direct
