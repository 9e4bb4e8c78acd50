// The WebSocket connection with mutual TLS.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tls.hpp"
#include "ws_connection.hpp"

namespace pelvaro::admin::detail {

using conf::AdminError;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
// The reads and writes of the connection are compiled in connection_tls_stream.cpp, beside this file.
extern template class WsConnection<TlsWs>;

// Builds the TLS context, connects TCP to context.host and context.port, sets the peer name to
// verify, then runs the TLS handshake and, only if that succeeds, the WebSocket handshake; a
// failure in either is reported under one message.
Result<AdminConnection, AdminError> connect_tls(const AdminContext& context, const std::string& url) {
    auto tls = detail::build_tls_context(*context.tls);
    if (!tls) return err(std::move(tls).error());
    const auto u = parse_url(url);
    if (!u) return err(AdminError::network("WS TLS connect to " + url + ": invalid URL"));
    auto ioc = std::make_unique<net::io_context>(1);
    // The stream is built on the SSL context, so both are moved into the connection together
    // below.
    auto ws = std::make_unique<TlsWs>(*ioc, **tls);
    const std::string address = context.host + ":" + std::to_string(context.port);
    bool none = false;
    beast::error_code ec = connect_tcp(*ioc, beast::get_lowest_layer(*ws), context.host, context.port, none);
    // none tells a name that resolved to no addresses apart from other connect failures.
    if (ec) {
        return err(
            AdminError::network("TCP connect to " + address + ": " +
                                (none ? std::string("could not resolve to any addresses") : ec.message())));
    }
    // The server's name is checked against its certificate, as the name or as the IP address.
    SSL* ssl = ws->next_layer().native_handle();
    beast::error_code addr_ec;
    net::ip::make_address(context.host, addr_ec);
    if (addr_ec) {
        SSL_set_tlsext_host_name(ssl, context.host.c_str());
        SSL_set1_host(ssl, context.host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), context.host.c_str());
    }
    // The stream timer bounds the TLS handshake and is cleared afterwards so it does not limit
    // later traffic.
    beast::get_lowest_layer(*ws).expires_after(kNetworkWait);
    ec = await(
        *ioc, kNetworkWait + std::chrono::seconds(1),
        [&](auto handler) {
            ws->next_layer().async_handshake(net::ssl::stream_base::client, std::move(handler));
        },
        [&] { beast::get_lowest_layer(*ws).cancel(); });
    beast::get_lowest_layer(*ws).expires_never();
    if (!ec) {
        set_websocket_options(*ws);
        ec = await(
            *ioc, kNetworkWait + std::chrono::seconds(1),
            [&](auto handler) { ws->async_handshake(host_header(*u), u->target, std::move(handler)); },
            [&] { beast::get_lowest_layer(*ws).cancel(); });
    }
    if (ec) return err(AdminError::network("WS TLS connect to " + url + ": " + ec.message()));
    return AdminConnection(
        std::make_unique<WsConnection<TlsWs>>(std::move(ioc), std::move(*tls), std::move(ws)));
}

}  // namespace pelvaro::admin::detail
