// The client connection against the real receiver (tools/strovik-sink) on loopback.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/strovik-sink/sink_process.hpp"
#include "pelvaro/ipc/connection.hpp"
#include "test_batches.hpp"

namespace pelvaro::ipc {
namespace {

using namespace pelvaro::testing;  // the receiver process and its id batches

// Builds an unconnected client for lane 4 that the tests drive through the free functions. A
// non-null schema makes the first connect send the handshake frames, while a null one skips them.
// max_pending caps how many frames may await acknowledgement before a send must first read one,
// and the 50 ms retry backoff keeps reconnects in these tests short.
IpcConnection make_conn(const std::string& endpoint, arrow::SchemaPtr schema = id_schema(),
                        std::uint32_t max_pending = 256) {
    auto cfg = new_client_config(endpoint, 4);
    EXPECT_TRUE(cfg);
    cfg->max_pending_acks = max_pending;
    cfg->retry_backoff = Millis{50};
    return IpcConnection(std::move(*cfg), "Strovik", "plant", std::move(schema), 1);
}

// Sends one batch of `rows` rows whose snapshot_id equals `id`, so the sink's record can be
// matched back to the call. min_ts 10, max_ts 20 and sorted = true are what the handshake test
// reads back; sorted is why such frames carry flags 3, where an unsorted batch shows 1.
Result<BatchAck, IpcError> send_id(IpcConnection& c, std::uint64_t id, std::int64_t rows = 1) {
    return send_batch(c, EgressBatch{.namespace_ = "plant",
                                     .batch = id_batch(id, rows),
                                     .snapshot_id = id,
                                     .min_ts = 10,
                                     .max_ts = 20,
                                     .sorted = true,
                                     .category = 2});
}

// With a schema the connect writes five handshake frames numbered 0 to 4, one per category and
// each with no rows, so the first real batch gets frame sequence 5 and the sink records six frames
// in all.
TEST(Connection, HandshakeThenFirstBatchIsFrameFive) {
    SinkProcess sink;
    auto conn = make_conn(sink.endpoint());
    // Connecting explicitly puts the handshake on the wire before the batch; send_batch would
    // otherwise connect on its own, as WithoutSchemaNoHandshake shows.
    ASSERT_TRUE(connect_endpoint(conn));
    auto ack = send_id(conn, 77, 3);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->seq, 5u);
    // Draining reads the acknowledgement of every frame, so the sink has recorded each frame's
    // acceptance before frames() is read.
    ASSERT_TRUE(drain_acks(conn));
    const auto frames = sink.frames();
    ASSERT_EQ(frames.size(), 6u);
    for (std::uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(frames[i]["frame_seq"], i);
        EXPECT_EQ(frames[i]["category"], i);
        // Each handshake frame carries the table name its category maps to.
        EXPECT_EQ(frames[i]["table"], std::string(sparkplug::category_name(i)));
        EXPECT_EQ(frames[i]["flags"], 3);
        EXPECT_EQ(frames[i]["num_rows"], 0);
        EXPECT_EQ(frames[i]["accepted"], true);
    }
    EXPECT_EQ(frames[5]["frame_seq"], 5);
    EXPECT_EQ(frames[5]["snapshot_id"], 77);
    EXPECT_EQ(frames[5]["rows"], 3);
    EXPECT_EQ(frames[5]["flags"], 3);
    EXPECT_EQ(frames[5]["min_ts"], 10);
    EXPECT_EQ(frames[5]["max_ts"], 20);
    // The lane is the 4 given to new_client_config in make_conn.
    EXPECT_EQ(frames[5]["lane"], 4);
}

// Without a schema no handshake is sent, so the first batch is frame 0 and the only frame the sink
// records.
TEST(Connection, WithoutSchemaNoHandshake) {
    SinkProcess sink;
    auto conn = make_conn(sink.endpoint(), nullptr);
    auto ack = send_id(conn, 1);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->seq, 0u);
    ASSERT_TRUE(drain_acks(conn));
    EXPECT_EQ(sink.frames().size(), 1u);
}

TEST(Connection, The257thFrameWaitsForAnAcknowledgement) {
    SinkProcess sink;
    auto conn = make_conn(sink.endpoint());
    // max_pending_acks is 256, so 256 sends fill the window without reading anything back.
    for (std::uint64_t i = 1; i <= 256; ++i) ASSERT_TRUE(send_id(conn, i));
    EXPECT_EQ(conn.pending_acks(), 256u);
    // The 257th send must first retire one acknowledgement to make room, so after adding the new
    // frame the count is back at 256.
    ASSERT_TRUE(send_id(conn, 257));
    EXPECT_EQ(conn.pending_acks(), 256u);  // one acknowledgement read before the write
    EXPECT_EQ(conn.unacknowledged(), 256u);
    ASSERT_TRUE(drain_acks(conn));
    EXPECT_EQ(conn.unacknowledged(), 0u);
    // After the drain every id from 1 to 257 has reached the sink.
    EXPECT_EQ(first_arrivals(sink), id_range(1, 257));
}

// A refusal belongs to the frame it answers: it is said with that frame's table, snapshot and rows, kept for
// the egress thread to count, never sent again, and does not fail the send or drain that read it.
TEST(Connection, RejectedFrameIsSaidKeptForCountingAndNotResent) {
    struct Case {
        const char* option;
        const char* text;
    };
    // Each case gives the --reject option for the sink and the message the connection should
    // store. The cases are an explicit text; no text after the number, for which the stored
    // message is "server error"; and text with an escape character and a newline, which are stored
    // escaped.
    for (const Case c : {Case{"2:bad batch", "bad batch"}, Case{"2", "server error"},
                         Case{"2:red \x1b[31m\n", "red \\u{1b}[31m\\n"}}) {
        // A fresh sink per case, so frame counts and connection numbers start over.
        SinkProcess sink({"--reject", c.option});
        // A window of one makes each send read the previous frame's acknowledgement before
        // writing, which fixes exactly which call meets the refusal.
        auto conn = make_conn(sink.endpoint(), id_schema(), 1);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(send_id(conn, 1));
        ASSERT_TRUE(send_id(conn, 2, 3));  // reads the acceptance of 1
        ASSERT_TRUE(send_id(conn, 4));     // reads the refusal of 2, then goes out
        // The drain reads the acceptance of 4, the last outstanding frame.
        ASSERT_TRUE(drain_acks(conn));
        const std::string log = ::testing::internal::GetCapturedStderr();
        // The refusal left the connection up and not broken.
        EXPECT_TRUE(conn.connected());
        EXPECT_FALSE(conn.broken());
        EXPECT_EQ(conn.unacknowledged(), 0u);
        // take_rejected hands the refusals over and empties the list, as the second call shows.
        const auto rejected = conn.take_rejected();
        ASSERT_EQ(rejected.size(), 1u) << c.option;
        EXPECT_EQ(rejected[0].snapshot_id, 2u);
        EXPECT_EQ(rejected[0].rows, 3u);
        EXPECT_EQ(rejected[0].namespace_, "plant");
        EXPECT_EQ(rejected[0].message, c.text);
        EXPECT_TRUE(conn.take_rejected().empty());
        // The log line carries the endpoint, lane and namespace, plus the refused frame's table
        // (ds_data for category 2), snapshot and row count.
        EXPECT_NE(
            log.find("[egress/Strovik lane=4 ns=plant] batch REJECTED by the server (table=ds_data snap=2 "
                     "rows=3): " +
                     std::string(c.text) + " — dropped, not resent"),
            std::string::npos)
            << log;
        const auto frames = sink.batch_frames();
        // Three batch frames in total: the refused one was not written again.
        ASSERT_EQ(frames.size(), 3u);                    // never resent
        // All three arrived over the sink's first connection.
        for (auto& f : frames) EXPECT_EQ(f["conn"], 1);  // never reconnected
    }
}

// A refusal of frame 1 does not stop drain_acks: it reads on through the acknowledgement of frame
// 2 and still returns success.
TEST(Connection, DrainReadsPastARejection) {
    SinkProcess sink({"--reject", "1:nope"});
    auto conn = make_conn(sink.endpoint());
    ASSERT_TRUE(send_id(conn, 1));
    ASSERT_TRUE(send_id(conn, 2));
    ::testing::internal::CaptureStderr();
    // stderr is captured so the refusal's log line stays out of the test output.
    ASSERT_TRUE(drain_acks(conn));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(conn.pending_acks(), 0u);
    const auto rejected = conn.take_rejected();
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].snapshot_id, 1u);
    EXPECT_EQ(rejected[0].message, "nope");
}

// Acknowledgements that have arrived retire their frames (a refusal among them is kept for counting); with
// none arrived nothing waits, even for a peer that answers nothing.
TEST(Connection, RetireArrivedAcksTakesWhatIsThereAndNeverWaits) {
    SinkProcess sink({"--reject", "2:nope"});
    auto cfg = new_client_config(sink.endpoint(), 4);
    ASSERT_TRUE(cfg);
    cfg->read_timeout = Millis{500};  // a read that waited would fail, not hang
    IpcConnection conn(std::move(*cfg), "Persistence", "plant", id_schema(), 1);
    ::testing::internal::CaptureStderr();
    for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(send_id(conn, i));
    const auto until = Clock::now() + Millis{10'000};
    // Polls every 5 ms, for at most 10 s, retiring whatever has arrived until no frame awaits
    // acknowledgement; the refusal of 2 is collected along the way.
    while (conn.pending_acks() != 0 && Clock::now() < until) {
        ASSERT_TRUE(retire_arrived_acks(conn));
        std::this_thread::sleep_for(Millis{5});
    }
    EXPECT_EQ(conn.unacknowledged(), 0u);
    const auto rejected = conn.take_rejected();
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].snapshot_id, 2u);

    // With the sink paused no acknowledgement for 4 can arrive, so retire_arrived_acks must return
    // at once with the frame still pending. A blocking read would instead fail at the 500 ms
    // timeout and leave the connection broken.
    sink.pause();
    ASSERT_TRUE(send_id(conn, 4));
    ASSERT_TRUE(retire_arrived_acks(conn));
    EXPECT_EQ(conn.pending_acks(), 1u);
    EXPECT_EQ(conn.unacknowledged(), 1u);
    EXPECT_FALSE(conn.broken());
    // Once resumed, the sink answers 4 and the drain retires it.
    sink.resume();
    ASSERT_TRUE(drain_acks(conn));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(conn.unacknowledged(), 0u);
}

// The sink drops the connection partway through 20 sends. Each send must still succeed and every
// id must reach the sink, with frames lost on the first connection resent after the reconnect.
TEST(Connection, SinkClosingMidStreamLosesNoBatch) {
    SinkProcess sink({"--close-after", "3"});
    auto conn = make_conn(sink.endpoint());
    ::testing::internal::CaptureStderr();
    for (std::uint64_t i = 1; i <= 20; ++i) {
        auto r = send_id(conn, i);
        ASSERT_TRUE(r) << i << ": " << r.error().to_string();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Starts as a failure so the loop runs at least once; it makes up to five settle attempts and
    // stops at the first success.
    Result<void, IpcError> settled = err(IpcError::disconnected());
    for (int i = 0; i < 5 && !settled; ++i) settled = settle_unacknowledged(conn);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(settled) << log;
    EXPECT_EQ(conn.unacknowledged(), 0u);
    EXPECT_EQ(first_arrivals(sink), id_range(1, 20)) << log;
    // Both the disconnect and the resending of unacknowledged frames are logged.
    EXPECT_NE(log.find("IPC disconnect — "), std::string::npos) << log;
    EXPECT_NE(log.find("unacknowledged frames"), std::string::npos) << log;
    // After the reconnect the resent frames come first, in order, with new numbers after the handshake.
    std::uint64_t last = 0;
    // The second connection's handshake takes frames 0 to 4, so its batch frames are expected to
    // be numbered from 5 upward without gaps.
    std::int64_t seq = 4;
    for (auto& f : sink.batch_frames()) {
        if (f["conn"] != 2) continue;
        // Snapshot ids rise strictly, so resent frames keep their order and come before the new
        // ones.
        EXPECT_GT(f["snapshot_id"].get<std::uint64_t>(), last);
        last = f["snapshot_id"].get<std::uint64_t>();
        EXPECT_EQ(f["frame_seq"].get<std::int64_t>(), ++seq);
    }
    // Fails if no batch at all went out on the second connection.
    EXPECT_GT(seq, 4);
}

TEST(Connection, FailedAckReadMarksBrokenAndNextSendReconnects) {
    SinkProcess sink({"--close-after", "2"});
    auto conn = make_conn(sink.endpoint());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(send_id(conn, 1));
    ASSERT_TRUE(send_id(conn, 2));
    // Here the sink acknowledges 1 and then closes without acknowledging 2, so the drain runs into
    // end of stream.
    auto d = drain_acks(conn);
    ASSERT_FALSE(d);
    EXPECT_EQ(error_kind_label(d.error()), std::string("io/eof"));
    EXPECT_TRUE(conn.broken());
    EXPECT_EQ(conn.unacknowledged(), 1u);  // 1 was acknowledged, 2 was not
    // The next send reconnects, and after the drain ids 1 to 3 have all arrived in order.
    ASSERT_TRUE(send_id(conn, 3));
    ASSERT_TRUE(drain_acks(conn));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first_arrivals(sink), id_range(1, 3));
}

// A port in front of the sink whose first connection is answered by a peer that does not speak the
// protocol (nothing of it reaches the sink); every later connection is passed through to the sink.
class WrongFirstPeer {
  public:
    using Answer = std::function<void(int fd)>;
    // Binding to port 0 lets the kernel choose a free loopback port, which getsockname reads back
    // into port_. The accept thread starts last, once the socket is listening.
    WrongFirstPeer(std::uint16_t sink_port, Answer first) : sink_port_(sink_port), first_(std::move(first)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(listen_, 8);
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accepter_ = std::thread([this] { accept_loop(); });
    }
    // stop_ ends the accept loop within one 20 ms poll and each worker at its next check. The
    // accepter is joined before workers_ is walked because only the accept thread appends to it.
    ~WrongFirstPeer() {
        stop_ = true;
        accepter_.join();
        for (auto& t : workers_) t.join();
        ::close(listen_);
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    // True once the first connection's answer is written (waits up to 30 s).
    bool answered() const {
        // Checks every 5 ms for at most 30 s and returns false if the first worker never finished
        // its answer.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
            if (answered_) return true;
        }
        return answered_;
    }

    // Reads until `n` bytes came, or the peer closed.
    static void read_bytes(int fd, std::size_t n) {
        // The bytes are read and discarded; on close or error the function simply returns, and the
        // caller writes its answer anyway.
        std::vector<std::uint8_t> buf(n);
        for (std::size_t got = 0; got < n;) {
            const ssize_t r = ::recv(fd, buf.data() + got, n - got, 0);
            if (r <= 0) return;
            got += static_cast<std::size_t>(r);
        }
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; a
    // partial or failed send is ignored.
    static void write_bytes(int fd, const std::vector<std::uint8_t>& bytes) {
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

  private:
    // The 20 ms poll bounds how long accept_loop goes without rechecking stop_.
    bool readable(int fd) const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 20) > 0;
    }
    void accept_loop() {
        // index counts only accepted connections, so a failed accept does not use up the
        // first-peer slot.
        for (int index = 0; !stop_;) {
            if (!readable(listen_)) continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (index++ == 0) {
                // The first connection gets the scripted answer and is then held open until stop_,
                // so the client sees only those bytes and no end of stream.
                workers_.emplace_back([this, fd] {
                    first_(fd);
                    answered_ = true;
                    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    ::close(fd);
                });
            } else {
                workers_.emplace_back([this, fd] { pass_through(fd); });
            }
        }
    }
    // Opens a new connection to the sink for each client and copies bytes both ways until either
    // side closes or errors. If the sink cannot be reached, the client is closed at once.
    void pass_through(int client) {
        const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(sink_port_);
        if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::vector<std::uint8_t> buf(65536);
            while (!stop_) {
                pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
                // On a timeout or poll error, loop back and recheck stop_.
                if (::poll(p, 2, 20) <= 0) continue;
                bool closed = false;
                for (int i = 0; i < 2; ++i) {
                    if (p[i].revents == 0) continue;
                    // Whatever one socket yields is written to the other, p[1 - i] being the
                    // opposite end.
                    const ssize_t r = ::recv(p[i].fd, buf.data(), buf.size(), 0);
                    // End of stream or an error on either side ends the relay for both.
                    if (r <= 0) {
                        closed = true;
                        break;
                    }
                    (void)::send(p[1 - i].fd, buf.data(), static_cast<std::size_t>(r), MSG_NOSIGNAL);
                }
                if (closed) break;
            }
        }
        ::close(up);
        ::close(client);
    }

    std::uint16_t sink_port_;
    Answer first_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    // Read by every thread and written only by the destructor.
    std::atomic<bool> stop_{false};
    // Set by the first worker once its answer is written, and read by answered() on the test
    // thread.
    std::atomic<bool> answered_{false};
    std::thread accepter_;
    std::vector<std::thread> workers_;
};

// A peer that answers with bytes the protocol does not allow breaks the connection: no frame is
// taken as delivered on its word, and the frames go to the next connection. `seq` and `rows` of
// what it sends are never compared with anything.
TEST(Connection, APeerNotSpeakingTheProtocolIsABrokenConnection) {
    // Sixteen bytes whose byte 12, the status in AckHeaderLayout, has bit 0 set and whose byte 13,
    // the message length there, is 0.
    const std::vector<std::uint8_t> accepted_ack = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    struct Case {
        const char* what;
        WrongFirstPeer::Answer answer;
        const char* logged;
        bool speaks_first = false;  // answers before any frame is written
    };
    const Case cases[] = {
        {"bytes before any frame",
         [](int fd) { WrongFirstPeer::write_bytes(fd, std::vector<std::uint8_t>(16, 0x5a)); },
         "bytes received before any frame was written", true},
        {"two acknowledgements for one frame",
         [&](int fd) {
             // Waiting for the hello and one frame header makes the answer follow a written frame;
             // the rest of that frame stays unread.
             WrongFirstPeer::read_bytes(fd, kHelloSize + kFrameHeaderSize);
             // Two accepted acknowledgements for the single frame sent.
             std::vector<std::uint8_t> two = accepted_ack;
             two.insert(two.end(), accepted_ack.begin(), accepted_ack.end());
             WrongFirstPeer::write_bytes(fd, two);
         },
         "more acknowledgements than frames written (1)"},
        {"a message longer than what follows",
         [&](int fd) {
             WrongFirstPeer::read_bytes(fd, kHelloSize + kFrameHeaderSize);
             std::vector<std::uint8_t> ack = accepted_ack;
             // Byte 13 is message_len in AckHeaderLayout. Setting it to 200 with only 10 bytes
             // behind it leaves the reader waiting until the 400 ms read timeout, which is logged
             // as Connection timed out.
             ack[13] = 200;
             ack.insert(ack.end(), 10, 'm');
             WrongFirstPeer::write_bytes(fd, ack);
         },
         "Connection timed out"},
    };
    for (const auto& c : cases) {
        SinkProcess sink;
        // The client talks to the peer: its first connection is the scripted one and every later
        // one reaches the sink.
        WrongFirstPeer peer(sink.port(), c.answer);
        auto cfg = new_client_config(peer.endpoint(), 4);
        ASSERT_TRUE(cfg);
        cfg->retry_backoff = Millis{50};
        cfg->read_timeout = Millis{400};
        // No schema means no handshake frames, so the batch for id 1 is the first frame on each
        // connection, which is what the scripted answers count on.
        IpcConnection conn(std::move(*cfg), "Strovik", "plant", nullptr, 1);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(connect_endpoint(conn)) << c.what;
        // Waits until the stray bytes are written, so they are already there when the frame goes
        // out.
        if (c.speaks_first) {
            ASSERT_TRUE(peer.answered()) << c.what;
        }
        ASSERT_TRUE(send_id(conn, 1)) << c.what;
        // Its acknowledgements are read: either the frame went to the sink on a new connection, or
        // it is still held and the connection is broken.
        if (!drain_acks(conn)) {
            EXPECT_TRUE(conn.broken()) << c.what;
            EXPECT_EQ(conn.unacknowledged(), 1u) << c.what;
        }
        // Up to five settle attempts, stopping at the first success.
        Result<void, IpcError> settled = err(IpcError::disconnected());
        for (int i = 0; i < 5 && !settled; ++i) settled = settle_unacknowledged(conn);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(settled) << c.what << log;
        EXPECT_EQ(conn.unacknowledged(), 0u) << c.what;
        // Id 1 reached the sink, which can only have happened over a later, passed-through
        // connection.
        EXPECT_EQ(first_arrivals(sink), id_range(1, 1)) << c.what << log;
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << log;
    }
}

// A namespace comes from a pushed configuration: its control characters are escaped, so it cannot
// start a line of its own.
TEST(Connection, NamespaceControlCharactersAreEscapedOnLogLines) {
    // With max_retries 0 the connect fails after logging a single line, as the newline count
    // checks.
    auto cfg = new_client_config("127.0.0.1:" + std::to_string(pelvaro::testing::closed_port()), 2);
    ASSERT_TRUE(cfg);
    cfg->max_retries = 0;
    IpcConnection conn(std::move(*cfg), "Strovik", "plant\nforged line\x07", id_schema(), 1);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(connect_with_retries(conn));
    const std::string log = ::testing::internal::GetCapturedStderr();
    // One newline in the whole log: the namespace's newline did not start a line of its own.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("ns=plant\\u{a}forged line\\u{7}] connect FAILED"), std::string::npos) << log;
}

// A slow drain says which endpoint is behind: the persistence road's lag is not laid at the Strovik server's
// door.
TEST(Connection, SlowDrainNamesItsEndpoint) {
    // Each acknowledgement is held back 150 ms, so the drain is reported as lagging.
    SinkProcess sink({"--ack-delay-ms", "150"});
    // One sink serves both endpoint names, and each name gets its own connection.
    for (const std::string endpoint : {"Strovik", "Persistence"}) {
        auto cfg = new_client_config(sink.endpoint(), 4);
        ASSERT_TRUE(cfg);
        IpcConnection conn(std::move(*cfg), endpoint, "plant", nullptr, 1);
        ASSERT_TRUE(send_id(conn, 1));
        ::testing::internal::CaptureStderr();
        const bool drained = static_cast<bool>(drain_acks(conn));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(drained) << endpoint;
        // Both the drain report and the lag line carry the endpoint name given to the connection.
        EXPECT_NE(log.find("[egress/" + endpoint + " lane=4 ns=plant] flush_pending_acks drained 1 ACKs in "),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("ms \u2014 " + endpoint + " commit/ACK path is lagging\n"), std::string::npos)
            << log;
    }
}

// Against a closed port with default retry settings, four refused attempts take at least 1.5 s in
// total, and the last error's kind is reported.
TEST(Connection, FourFailedConnectsTakeTheBackOff) {
    auto cfg = new_client_config("127.0.0.1:" + std::to_string(pelvaro::testing::closed_port()), 2);
    ASSERT_TRUE(cfg);
    IpcConnection conn(std::move(*cfg), "Strovik", "plant", id_schema(), 1);
    ::testing::internal::CaptureStderr();
    const auto start = Clock::now();
    auto r = connect_with_retries(conn);
    const auto took = Clock::now() - start;
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_GE(took, Millis{1500});
    EXPECT_EQ(error_kind_label(r.error()), std::string("io/conn-refused"));
    // Connect failures are logged with a "[Lane 2 | ns=...]" prefix rather than the egress one.
    EXPECT_NE(log.find("] [Lane 2 | ns=plant] connect FAILED after 4 attempts: kind=io/conn-refused"),
              std::string::npos)
        << log;
}

// A wait limit of 200 ms with its trigger set makes the same failing connect give up well inside
// the 1.5 s of FourFailedConnectsTakeTheBackOff.
TEST(Connection, WaitLimitCutsTheBackOff) {
    auto cfg = new_client_config("127.0.0.1:" + std::to_string(pelvaro::testing::closed_port()), 2);
    ASSERT_TRUE(cfg);
    IpcConnection conn(std::move(*cfg), "Strovik", "plant", id_schema(), 1);
    // The trigger is already true when the connect starts.
    auto trigger = std::make_shared<std::atomic<bool>>(true);
    conn.set_wait_limit(std::make_shared<WaitLimit>(trigger, Millis{200}));
    ::testing::internal::CaptureStderr();
    const auto start = Clock::now();
    EXPECT_FALSE(connect_with_retries(conn));
    ::testing::internal::GetCapturedStderr();
    EXPECT_LT(Clock::now() - start, Millis{1000});
}

// A 256-byte namespace is refused before any connect, with the same error text write_frame_header
// gives, and connected() stays false.
TEST(Connection, OverlongNamespaceIsRefusedWithoutConnecting) {
    auto conn = make_conn("127.0.0.1:" + std::to_string(pelvaro::testing::closed_port()));
    auto r = send_batch(
        conn,
        EgressBatch{
            .namespace_ = std::string(256, 'n'), .batch = id_batch(1), .snapshot_id = 1, .category = 2});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "I/O error: namespace/table_name exceed 255 bytes");
    EXPECT_FALSE(conn.connected());
}

// 255 bytes is the longest namespace accepted. The alias-correction frame carries flags 4 and
// snapshot_id 0 because it sets none, while keeping category 2's table ds_data and its 4 rows.
TEST(Connection, AliasFramesAndFullLengthNamespace) {
    SinkProcess sink;
    auto conn = make_conn(sink.endpoint());
    const std::string ns(255, 'n');
    ASSERT_TRUE(send_batch(
        conn, EgressBatch{.namespace_ = ns, .batch = id_batch(1), .snapshot_id = 1, .category = 2}));
    ASSERT_TRUE(send_batch(
        conn, EgressBatch{
                  .namespace_ = "plant", .batch = id_batch(2, 4), .alias_correction = true, .category = 2}));
    ASSERT_TRUE(drain_acks(conn));
    const auto frames = sink.batch_frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["namespace"], ns);
    // sorted is left false here, so the flags are 1.
    EXPECT_EQ(frames[0]["flags"], 1);
    EXPECT_EQ(frames[1]["flags"], 4);
    EXPECT_EQ(frames[1]["category"], 2);
    EXPECT_EQ(frames[1]["table"], "ds_data");
    EXPECT_EQ(frames[1]["snapshot_id"], 0);
    EXPECT_EQ(frames[1]["rows"], 4);
    for (auto& f : frames) EXPECT_EQ(f["accepted"], true);
}

}  // namespace
}  // namespace pelvaro::ipc
