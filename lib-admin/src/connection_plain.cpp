// The plain WebSocket connection (development mode), following redirections.
#include "pelvaro/admin/identity.hpp"
#include "pelvaro/log/line.hpp"
#include "ws_connection.hpp"

namespace pelvaro::admin::detail {

using conf::AdminError;
using PlainWs = websocket::stream<beast::tcp_stream>;

Result<AdminConnection, AdminError> connect_plain(const std::string& first_url) {
    log::line("[admin-ws] no TLS certs configured \xE2\x80\x94 using plain WS (dev mode)");
    const std::string fingerprint = device_identity();
    std::string url = first_url;
    for (int redirects = 0;; ++redirects) {
        const auto u = parse_url(url);
        if (!u) return err(AdminError::network("WS request build: invalid URL " + url));
        if (u->secure) {
            return err(AdminError::network("WS connect to " + url +
                                           ": a secure location needs the client certificate set"));
        }
        // Each attempt gets a new io_context and stream, both on the heap so the stream's
        // reference to the io_context stays valid when they move into the connection.
        auto ioc = std::make_unique<net::io_context>(1);
        auto ws = std::make_unique<PlainWs>(*ioc);
        bool none = false;
        beast::error_code ec = connect_tcp(*ioc, beast::get_lowest_layer(*ws), u->host, u->port, none);
        if (ec) return err(AdminError::network("WS connect to " + url + ": " + ec.message()));
        set_websocket_options(*ws);
        // Every handshake request carries the device identity in the fingerprint header, with a
        // fixed common name beside it.
        ws->set_option(websocket::stream_base::decorator([&fingerprint](websocket::request_type& req) {
            req.set("X-Dev-Cert-Fingerprint", fingerprint);
            req.set("X-Dev-Cert-CN", "pelvaro");
        }));
        websocket::response_type response;
        ec = await(
            *ioc, kNetworkWait + std::chrono::seconds(1),
            [&](auto handler) {
                ws->async_handshake(response, host_header(*u), u->target, std::move(handler));
            },
            [&] { beast::get_lowest_layer(*ws).cancel(); });
        // Only a declined upgrade with a 3xx status counts as a redirection; other declines and
        // errors reach the failure below.
        if (ec == websocket::error::upgrade_declined && response.result_int() / 100 == 3) {
            const auto location = response[http::field::location];
            if (location.empty())
                return err(AdminError::network("WS connect to " + url + ": redirect without Location"));
            // redirects counts the redirections already followed, so this fires on the fourth.
            if (redirects == 3)
                return err(AdminError::network("WS connect to " + url + ": too many redirects"));
            const auto next = redirect_target(*u, std::string_view(location.data(), location.size()));
            if (!next)
                return err(AdminError::network("WS connect to " + url + ": invalid redirect location"));
            url = *next;
            continue;
        }
        if (ec) return err(AdminError::network("WS connect to " + url + ": " + ec.message()));
        // The plain stream has no TLS context to keep alive, hence nullptr.
        return AdminConnection(
            std::make_unique<WsConnection<PlainWs>>(std::move(ioc), nullptr, std::move(ws)));
    }
}

}  // namespace pelvaro::admin::detail
