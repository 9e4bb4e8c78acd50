// One lane's connection to one batch-stream endpoint (the Strovik server or the persistence endpoint).
// It has no thread and no lock: its lane's egress thread alone drives it.
//
// Every batch frame stays with the connection until its acknowledgement arrives. When the connection
// breaks (a failed write, a failed acknowledgement read) the kept frames are sent again, in order and with
// new frame numbers, right after the next connect and handshake: a reconnect loses no batch, and a peer
// may see a frame twice (at-least-once delivery). At most max_pending_acks frames are kept, so at most the
// slabs already in flight.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelvaro/arrow/ipc.hpp"
#include "pelvaro/arrow/record_batch.hpp"
#include "pelvaro/arrow/schema.hpp"
#include "pelvaro/ipc/egress_batch.hpp"
#include "pelvaro/ipc/error.hpp"
#include "pelvaro/ipc/protocol.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::ipc {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    static SocketAddress loopback_v4(std::uint16_t port);
    // "127.0.0.1:50052", "[::1]:50052".
    std::string to_string() const;
    std::uint16_t port() const noexcept;
};

struct ClientConfig {
    Millis connect_timeout{5000};
    Millis retry_backoff{500};
    // Bounded by default, so a peer that stops reading or answering cannot hold a lane forever.
    std::optional<Millis> write_timeout{Millis{10'000}};
    std::optional<Millis> read_timeout{Millis{30'000}};
    SocketAddress addr = SocketAddress::loopback_v4(50052);
    std::size_t write_buffer_size = 262'144;
    std::size_t read_buffer_size = 256;
    std::uint32_t lane_id = 0;
    std::uint32_t max_pending_acks = 256;
    std::uint32_t max_retries = 3;
    bool nodelay = true;
};

// Resolves "host:port" (numeric addresses without a lookup) and takes the first address. No connection.
// Errors: Io with the resolver's text, or invalid input "No address".
Result<ClientConfig, IpcError> new_client_config(std::string_view endpoint, std::uint32_t lane_id);

// A limit on every blocking wait (connect, write, acknowledgement read, back-off) of the connections that
// share it. Unarmed it limits nothing; once armed no wait outlasts its deadline. With a trigger it arms
// itself at (the moment the trigger is first seen true) + budget, and waits look at the trigger often.
class WaitLimit {
  public:
    WaitLimit() = default;
    WaitLimit(std::shared_ptr<const std::atomic<bool>> trigger, Clock::duration budget)
        : trigger_(std::move(trigger)), budget_(budget) {}

    std::optional<Clock::time_point> deadline() noexcept;  // looks at the trigger first
    bool expired() noexcept;
    // Whether a wait must wake up now and then to look at the trigger.
    bool watching() const noexcept { return trigger_ != nullptr && !deadline_; }

  private:
    std::shared_ptr<const std::atomic<bool>> trigger_;
    Clock::duration budget_{};
    std::optional<Clock::time_point> deadline_;
};

// A batch frame the peer refused: said with its line when the refusal was read, never sent again (a server
// that refused it would refuse it again), and handed to the egress thread to count as lost.
struct RejectedFrame {
    std::string namespace_;
    std::uint8_t category = 0;
    bool alias_correction = false;
    std::uint64_t snapshot_id = 0;
    std::uint64_t rows = 0;
    std::string message;  // the server's text
};

class IpcConnection {
  public:
    IpcConnection(ClientConfig config, std::string endpoint_name, std::string lane_namespace,
                  arrow::SchemaPtr schema, std::uint8_t frame_flag);
    ~IpcConnection();  // disconnects, with its line when it was connected
    IpcConnection(IpcConnection&&) noexcept;
    IpcConnection& operator=(IpcConnection&&) = delete;
    IpcConnection(const IpcConnection&) = delete;
    IpcConnection& operator=(const IpcConnection&) = delete;

    const ClientConfig& config() const noexcept { return config_; }
    const std::string& endpoint_name() const noexcept { return endpoint_name_; }
    const std::string& namespace_name() const noexcept { return namespace_; }
    const arrow::SchemaPtr& schema() const noexcept { return schema_; }
    std::uint8_t frame_flag() const noexcept { return frame_flag_; }

    bool connected() const noexcept { return fd_ >= 0; }
    // A write or an acknowledgement read failed: the stream is out of step and the next send reconnects.
    bool broken() const noexcept { return write_broken_ || read_broken_; }
    std::uint32_t frame_seq() const noexcept { return frame_seq_; }
    std::uint32_t pending_acks() const noexcept { return pending_acks_; }
    std::uint64_t batches_sent() const noexcept { return batches_sent_.load(std::memory_order_relaxed); }
    // Frames kept for their acknowledgement or for a resend after the next connect.
    std::size_t unacknowledged() const noexcept { return inflight_.size() + resend_.size(); }

    void set_wait_limit(std::shared_ptr<WaitLimit> limit) { limit_ = std::move(limit); }
    // True when the wait limit has run out: nothing more may wait.
    bool out_of_time() const noexcept { return limit_ && limit_->expired(); }
    // Hands the kept frames, oldest first, to a replacement connection.
    std::deque<EgressBatch> take_unacknowledged();
    // Frames of a replaced connection: sent after the next connect, before anything kept here.
    void adopt_unacknowledged(std::deque<EgressBatch> frames);
    // The frames refused since the last call, oldest first.
    std::vector<RejectedFrame> take_rejected() { return std::exchange(rejected_, {}); }

  private:
    friend Result<void, IpcError> connect_endpoint(IpcConnection&);
    friend void disconnect_endpoint(IpcConnection&);
    friend Result<BatchAck, IpcError> read_ack(IpcConnection&);
    friend Result<void, IpcError> retire_arrived_acks(IpcConnection&);
    friend struct ConnectionIo;
    friend Result<void, IpcError> settle_unacknowledged(IpcConnection&);

    ClientConfig config_;
    std::string endpoint_name_;
    std::string namespace_;
    arrow::SchemaPtr schema_;
    std::uint8_t frame_flag_;

    int fd_ = -1;
    bool write_broken_ = false;  // a frame was cut short
    bool read_broken_ = false;   // an acknowledgement read failed
    std::uint32_t frame_seq_ = 0;
    std::uint32_t pending_acks_ = 0;
    std::atomic<std::uint64_t> batches_sent_{0};
    std::deque<EgressBatch> inflight_;  // written on this connection, oldest first
    std::deque<EgressBatch> resend_;    // to send again after the next connect
    std::vector<RejectedFrame> rejected_;
    std::vector<std::uint8_t> write_buf_;
    std::vector<std::uint8_t> read_buf_;
    std::size_t read_pos_ = 0;
    std::size_t read_end_ = 0;
    // Acknowledgements received on this connection, as their bytes arrive (ahead of reading them).
    std::uint32_t acks_received_ = 0;
    std::size_t ack_at_ = 0;   // bytes of the acknowledgement being received
    std::size_t ack_len_ = 0;  // its message length, once its header has it
    arrow::IpcStream stream_;
    std::shared_ptr<WaitLimit> limit_;
};

Result<void, IpcError> connect_endpoint(IpcConnection& conn);
void disconnect_endpoint(IpcConnection& conn);
Result<BatchAck, IpcError> read_ack(IpcConnection& conn);

// The 48 header bytes, the namespace and the table name, appended to `writer`; nothing is written when a
// name is longer than 255 bytes.
Result<void, IoError> write_frame_header(const BatchFrameHeader& header, std::string_view namespace_,
                                         std::string_view table, std::vector<std::uint8_t>& writer);

// One frame, written without waiting for its acknowledgement; a batch with rows is kept until it arrives.
Result<void, IpcError> write_batch_frame(IpcConnection& conn, const EgressBatch& batch);
Result<void, IpcError> schema_handshake(IpcConnection& conn, const arrow::SchemaPtr& schema);
Result<void, IpcError> connect_with_retries(IpcConnection& conn);

// Connects when needed, waits for room in the acknowledgement window and writes the batch; a failed write
// reconnects once and writes it again. A batch without rows is not sent. A refusal read on the way belongs
// to an earlier frame: it is kept for take_rejected and does not fail this send.
Result<BatchAck, IpcError> send_batch(IpcConnection& conn, const EgressBatch& batch);
// Reads every outstanding acknowledgement; refusals among them are kept for take_rejected. A drain that
// takes over 100 ms is said as this endpoint's lag.
Result<void, IpcError> drain_acks(IpcConnection& conn);
// Reads the acknowledgements that have already arrived, without waiting for more: the frames they retire
// stop being kept at once. Refusals among them are kept for take_rejected.
Result<void, IpcError> retire_arrived_acks(IpcConnection& conn);

// Brings the kept frames home: reconnects a broken or closed connection that still holds frames (the
// connect sends them again), then drains the acknowledgements.
Result<void, IpcError> settle_unacknowledged(IpcConnection& conn);

}  // namespace pelvaro::ipc
