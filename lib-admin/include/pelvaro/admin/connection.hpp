// One administration WebSocket connection, plain or with mutual TLS. Every wait on the network is
// bounded, so the administration thread always comes back to look at its flags.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pelvaro/admin/admin.hpp"
#include "pelvaro/conf/admin_error.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::admin {

// Connect, TLS and WebSocket handshakes and a stalled send give up after this long.
inline constexpr std::chrono::seconds kNetworkWait{10};

// What a bounded read produced.
struct Received {
    enum class Kind { Text, Other, Nothing, Lost };
    Kind kind = Kind::Nothing;
    std::string text;  // for Text
};

class AdminConnection {
public:
    class Impl;
    explicit AdminConnection(std::unique_ptr<Impl> impl);
    AdminConnection(AdminConnection&&) noexcept;
    AdminConnection& operator=(AdminConnection&&) noexcept;
    ~AdminConnection();

    // Sends one unfragmented text message; Network "WS send: {}" on failure.
    Result<void, conf::AdminError> send_text(std::string_view text);

    // Waits up to `wait` for one whole message. A message still arriving when the time is up stays
    // with the connection for the next call. Lost: the peer closed or the socket failed.
    Received receive(std::chrono::milliseconds wait);

    // Whether the connection still stands, waiting up to `wait` for news from the peer; a message that
    // completes meanwhile is kept for the next receive.
    bool probe(std::chrono::milliseconds wait);

    // Sends a Close frame without status code (unless closing already) and flushes; failures ignored.
    void close();

private:
    std::unique_ptr<Impl> impl_;
};

// "{ws|wss}://{host}:{port}/ws/services".
std::string admin_url(const AdminContext& context);

// Opens the connection: mutual TLS when the context carries certificate material, else plain with the
// device identity headers (following at most three redirections). Crypto or Network errors.
Result<AdminConnection, conf::AdminError> connect_admin(const AdminContext& context);

}  // namespace pelvaro::admin
