/*
 * Shared pieces of the admin WebSocket client: parsing ws and wss URLs, mapping redirect
 * locations, building the Host header and connecting TCP under a time limit, all on one io_context
 * driven by run_until and await. AdminConnection is a move-only handle that forwards each call to
 * its Impl, and connect_admin hands the URL from admin_url to the TLS or the plain connector.
 */
#include "pelvaro/admin/connection.hpp"

#include <boost/asio/connect.hpp>
#include <charconv>

#include "ws_connection.hpp"

namespace pelvaro::admin {

using conf::AdminError;

namespace detail {

// Runs handlers one at a time until a handler sets done or the deadline passes; false means a
// timeout, or an io_context that ran out of work before done was set.
bool run_until(net::io_context& ioc, const bool& done, Clock::time_point deadline) {
    while (!done) {
        // A stopped io_context runs nothing until restarted, so without this the loop would end at
        // once after an earlier run had stopped it.
        if (ioc.stopped()) ioc.restart();
        if (ioc.run_one_until(deadline) == 0) {
            if (done) break;
            if (Clock::now() >= deadline) return false;
            if (ioc.stopped()) return done;  // nothing left to run: cannot complete
        }
    }
    return true;
}

std::optional<Url> parse_url(std::string_view text) {
    Url u;
    if (text.rfind("ws://", 0) == 0) {
        text.remove_prefix(5);
    } else if (text.rfind("wss://", 0) == 0) {
        u.secure = true;
        text.remove_prefix(6);
    } else {
        return std::nullopt;
    }
    const std::size_t slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    u.target = slash == std::string_view::npos ? "/" : std::string(text.substr(slash));
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        u.host = std::string(authority.substr(1, close - 1));
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port_text = rest.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        u.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.find(':') != std::string_view::npos) return std::nullopt;
        }
    }
    if (u.host.empty() || u.host.find_first_of("@ ") != std::string::npos) return std::nullopt;
    if (port_text.empty()) {
        u.port = u.secure ? 443 : 80;
    } else {
        // Trailing characters, as in "80x", or a value out of u.port's range make the URL invalid;
        // an empty port after the colon falls back to the default.
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), u.port);
        if (ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
    }
    return u;
}

std::optional<std::string> redirect_target(const Url& from, std::string_view location) {
    if (location.rfind("ws://", 0) == 0 || location.rfind("wss://", 0) == 0) return std::string(location);
    if (location.rfind("http://", 0) == 0) return "ws://" + std::string(location.substr(7));
    if (location.rfind("https://", 0) == 0) return "wss://" + std::string(location.substr(8));
    if (!location.empty() && location.front() == '/') {
        const bool v6 = from.host.find(':') != std::string::npos;
        return std::string(from.secure ? "wss://" : "ws://") + (v6 ? "[" + from.host + "]" : from.host) +
               ":" + std::to_string(from.port) + std::string(location);
    }
    return std::nullopt;
}

// Always includes the port, even a default one, e.g. "[::1]:8444" or "localhost:80".
std::string host_header(const Url& u) {
    const bool v6 = u.host.find(':') != std::string::npos;
    return (v6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
}

// Resolves, then connects, each bounded by kNetworkWait; resolved_none is set only when resolution
// succeeded with no addresses, so callers can tell that case from a resolver error.
beast::error_code connect_tcp(net::io_context& ioc, beast::tcp_stream& stream, const std::string& host,
                              std::uint16_t port, bool& resolved_none) {
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type results;
    beast::error_code ec = await(
        ioc, kNetworkWait,
        [&](auto handler) {
            resolver.async_resolve(
                host, std::to_string(port),
                [&results, handler](beast::error_code e, tcp::resolver::results_type r) mutable {
                    results = std::move(r);
                    handler(e);
                });
        },
        [&] { resolver.cancel(); });
    if (ec) return ec;
    if (results.empty()) {
        resolved_none = true;
        return net::error::host_not_found;
    }
    // The stream's own timer bounds the connect, and the outer wait is set one second longer.
    stream.expires_after(kNetworkWait);
    ec = await(
        ioc, kNetworkWait + std::chrono::seconds(1),
        [&](auto handler) {
            stream.async_connect(results, [handler](beast::error_code e, auto) mutable { handler(e); });
        },
        [&] { stream.cancel(); });
    // Cleared so the connect timer cannot cut short later reads and writes on the same stream.
    stream.expires_never();
    return ec;
}

}  // namespace detail

AdminConnection::AdminConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AdminConnection::AdminConnection(AdminConnection&&) noexcept = default;
AdminConnection& AdminConnection::operator=(AdminConnection&&) noexcept = default;
AdminConnection::~AdminConnection() = default;

Result<void, AdminError> AdminConnection::send_text(std::string_view text) {
    return impl_->send_text(text);
}
Received AdminConnection::receive(std::chrono::milliseconds wait) {
    return impl_->receive(wait);
}
bool AdminConnection::probe(std::chrono::milliseconds wait) {
    return impl_->probe(wait);
}
void AdminConnection::close() {
    impl_->close();
}

std::string admin_url(const AdminContext& context) {
    return std::string(context.tls ? "wss" : "ws") + "://" + context.host + ":" +
           std::to_string(context.port) + "/ws/services";
}

Result<AdminConnection, AdminError> connect_admin(const AdminContext& context) {
    const std::string url = admin_url(context);
    if (context.tls) return detail::connect_tls(context, url);
    return detail::connect_plain(url);
}

}  // namespace pelvaro::admin
