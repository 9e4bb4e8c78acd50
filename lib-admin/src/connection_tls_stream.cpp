// The reads, writes and close of the TLS connection, compiled apart from its handshakes (connection_tls.cpp):
// each half alone takes the compiler a good while.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ws_connection.hpp"

namespace pelvaro::admin::detail {

template class WsConnection<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>;

}  // namespace pelvaro::admin::detail
