// What the plain and the TLS administration connections share: the bounded waits on one io_context, URL
// handling and the connection over either kind of WebSocket stream. Each kind is connected in a source file
// of its own, so the two stream types are instantiated (and compiled) apart.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pelvaro/admin/connection.hpp"

namespace pelvaro::admin {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

class AdminConnection::Impl {
  public:
    virtual ~Impl() = default;
    virtual Result<void, conf::AdminError> send_text(std::string_view text) = 0;
    virtual Received receive(std::chrono::milliseconds wait) = 0;
    virtual bool probe(std::chrono::milliseconds wait) = 0;
    virtual void close() = 0;
};

namespace detail {

// Runs handlers until `done` is set or the deadline passes; false on the deadline.
bool run_until(net::io_context& ioc, const bool& done, Clock::time_point deadline);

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
std::optional<Url> parse_url(std::string_view text);

// A Location value against the URL it answered: absolute ws(s) URLs, or a path on the same server.
std::optional<std::string> redirect_target(const Url& from, std::string_view location);

std::string host_header(const Url& u);

// Resolves and connects `stream` within the network wait; the error of the last address tried.
beast::error_code connect_tcp(net::io_context& ioc, beast::tcp_stream& stream, const std::string& host,
                              std::uint16_t port, bool& resolved_none);

void set_websocket_options(auto& ws) {
    websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = kNetworkWait;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
}

template <class Ws>
class WsConnection final : public AdminConnection::Impl {
  public:
    WsConnection(std::unique_ptr<net::io_context> ioc, std::unique_ptr<net::ssl::context> tls,
                 std::unique_ptr<Ws> ws)
        : ioc_(std::move(ioc)), tls_(std::move(tls)), ws_(std::move(ws)) {}

    ~WsConnection() override { drop(); }

    Result<void, conf::AdminError> send_text(std::string_view text) override {
        if (lost_ || !ws_->is_open()) return err(conf::AdminError::network("WS send: connection is closed"));
        ws_->text(true);
        const beast::error_code ec = await(
            *ioc_, kNetworkWait,
            [&](auto handler) {
                ws_->async_write(net::buffer(text.data(), text.size()), std::move(handler));
            },
            [&] { close_socket(); });
        if (ec) {
            lost_ = true;
            return err(conf::AdminError::network("WS send: " + ec.message()));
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

Result<AdminConnection, conf::AdminError> connect_plain(const std::string& first_url);
Result<AdminConnection, conf::AdminError> connect_tls(const AdminContext& context, const std::string& url);

}  // namespace detail
}  // namespace pelvaro::admin
