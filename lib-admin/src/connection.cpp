#include "pelvaro/admin/connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>

#include "pelvaro/admin/identity.hpp"
#include "pelvaro/log/line.hpp"
#include "tls.hpp"

namespace pelvaro::admin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using conf::AdminError;
using Clock = std::chrono::steady_clock;

class AdminConnection::Impl {
  public:
    virtual ~Impl() = default;
    virtual Result<void, AdminError> send_text(std::string_view text) = 0;
    virtual Received receive(std::chrono::milliseconds wait) = 0;
    virtual bool probe(std::chrono::milliseconds wait) = 0;
    virtual void close() = 0;
};

namespace {

// Runs handlers until `done` is set or the deadline passes; false on the deadline.
bool run_until(net::io_context& ioc, const bool& done, Clock::time_point deadline) {
    while (!done) {
        if (ioc.stopped()) ioc.restart();
        if (ioc.run_one_until(deadline) == 0) {
            if (done) break;
            if (Clock::now() >= deadline) return false;
            if (ioc.stopped()) return done;  // nothing left to run: cannot complete
        }
    }
    return true;
}

// Starts one operation, waits for it within `limit`, and on the limit calls `cancel` and waits for
// the operation to finish with its cancellation error (turned into a timeout).
template <class Start, class Cancel>
beast::error_code await(net::io_context& ioc, Clock::duration limit, Start start, Cancel cancel) {
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code ec, auto&&...) {
        result = ec;
        done = true;
    });
    if (!run_until(ioc, done, Clock::now() + limit)) {
        cancel();
        run_until(ioc, done, Clock::now() + std::chrono::seconds(2));
        return beast::error::timeout;
    }
    return result;
}

struct Url {
    bool secure = false;
    std::string host;
    std::uint16_t port = 0;
    std::string target;
};

// ws://host:port/path or wss://...; an IPv6 address must be in brackets. Nothing when malformed.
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
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), u.port);
        if (ec != std::errc() || end != port_text.data() + port_text.size()) return std::nullopt;
    }
    return u;
}

// A Location value against the URL it answered: absolute ws(s) URLs, or a path on the same server.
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

std::string host_header(const Url& u) {
    const bool v6 = u.host.find(':') != std::string::npos;
    return (v6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
}

template <class Ws>
class WsConnection final : public AdminConnection::Impl {
  public:
    WsConnection(std::unique_ptr<net::io_context> ioc, std::unique_ptr<net::ssl::context> tls,
                 std::unique_ptr<Ws> ws)
        : ioc_(std::move(ioc)), tls_(std::move(tls)), ws_(std::move(ws)) {}

    ~WsConnection() override { drop(); }

    Result<void, AdminError> send_text(std::string_view text) override {
        if (lost_ || !ws_->is_open()) return err(AdminError::network("WS send: connection is closed"));
        ws_->text(true);
        const beast::error_code ec = await(
            *ioc_, kNetworkWait,
            [&](auto handler) {
                ws_->async_write(net::buffer(text.data(), text.size()), std::move(handler));
            },
            [&] { close_socket(); });
        if (ec) {
            lost_ = true;
            return err(AdminError::network("WS send: " + ec.message()));
        }
        return Ok{};
    }

    Received receive(std::chrono::milliseconds wait) override {
        if (lost_ && !read_done_) return {Received::Kind::Lost, {}};
        start_read();
        run_until(*ioc_, read_done_, Clock::now() + wait);
        if (!read_done_) return {Received::Kind::Nothing, {}};
        read_started_ = read_done_ = false;
        if (read_ec_) {
            lost_ = true;
            return {Received::Kind::Lost, {}};
        }
        Received r;
        r.kind = ws_->got_text() ? Received::Kind::Text : Received::Kind::Other;
        if (r.kind == Received::Kind::Text) r.text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        return r;
    }

    bool probe(std::chrono::milliseconds wait) override {
        if (lost_) return false;
        start_read();
        run_until(*ioc_, read_done_, Clock::now() + wait);
        return !(read_done_ && read_ec_);
    }

    void close() override {
        if (!lost_ && ws_->is_open()) {
            await(
                *ioc_, std::chrono::seconds(2),
                [&](auto handler) { ws_->async_close(websocket::close_reason{}, std::move(handler)); },
                [&] { close_socket(); });
        }
        drop();
    }

  private:
    void start_read() {
        if (read_started_ || lost_) return;
        read_started_ = true;
        read_done_ = false;
        ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            read_ec_ = ec;
            read_done_ = true;
        });
    }

    void close_socket() {
        beast::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*ws_).socket().close(ignored);
    }

    // Closes the socket and lets every pending handler finish before the stream goes away.
    void drop() {
        if (dropped_) return;
        dropped_ = true;
        lost_ = true;
        close_socket();
        ioc_->restart();
        ioc_->run_for(std::chrono::seconds(2));
    }

    std::unique_ptr<net::io_context> ioc_;
    std::unique_ptr<net::ssl::context> tls_;
    std::unique_ptr<Ws> ws_;
    beast::flat_buffer buffer_;
    bool read_started_ = false;
    bool read_done_ = false;
    beast::error_code read_ec_;
    bool lost_ = false;
    bool dropped_ = false;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Resolves and connects `stream` within the network wait; the error of the last address tried.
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
    stream.expires_after(kNetworkWait);
    ec = await(
        ioc, kNetworkWait + std::chrono::seconds(1),
        [&](auto handler) {
            stream.async_connect(results, [handler](beast::error_code e, auto) mutable { handler(e); });
        },
        [&] { stream.cancel(); });
    stream.expires_never();
    return ec;
}

void set_websocket_options(auto& ws) {
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = kNetworkWait;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
}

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
        auto ioc = std::make_unique<net::io_context>(1);
        auto ws = std::make_unique<PlainWs>(*ioc);
        bool none = false;
        beast::error_code ec = connect_tcp(*ioc, beast::get_lowest_layer(*ws), u->host, u->port, none);
        if (ec) return err(AdminError::network("WS connect to " + url + ": " + ec.message()));
        set_websocket_options(*ws);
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
        if (ec == websocket::error::upgrade_declined && response.result_int() / 100 == 3) {
            const auto location = response[http::field::location];
            if (location.empty())
                return err(AdminError::network("WS connect to " + url + ": redirect without Location"));
            if (redirects == 3)
                return err(AdminError::network("WS connect to " + url + ": too many redirects"));
            const auto next = redirect_target(*u, std::string_view(location.data(), location.size()));
            if (!next)
                return err(AdminError::network("WS connect to " + url + ": invalid redirect location"));
            url = *next;
            continue;
        }
        if (ec) return err(AdminError::network("WS connect to " + url + ": " + ec.message()));
        return AdminConnection(
            std::make_unique<WsConnection<PlainWs>>(std::move(ioc), nullptr, std::move(ws)));
    }
}

Result<AdminConnection, AdminError> connect_tls(const AdminContext& context, const std::string& url) {
    auto tls = detail::build_tls_context(*context.tls);
    if (!tls) return err(std::move(tls).error());
    const auto u = parse_url(url);
    if (!u) return err(AdminError::network("WS TLS connect to " + url + ": invalid URL"));
    auto ioc = std::make_unique<net::io_context>(1);
    auto ws = std::make_unique<TlsWs>(*ioc, **tls);
    const std::string address = context.host + ":" + std::to_string(context.port);
    bool none = false;
    beast::error_code ec = connect_tcp(*ioc, beast::get_lowest_layer(*ws), context.host, context.port, none);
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

}  // namespace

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
    if (context.tls) return connect_tls(context, url);
    return connect_plain(url);
}

}  // namespace pelvaro::admin
