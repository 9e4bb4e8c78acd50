// Broker bytes against the client: the packet parsers in both protocol versions, and the mqtt thread's
// receive path (framing, PUBLISH parsing, acknowledgements, oversized packets, arena and ring) fed through a
// socket pair. The first input byte picks the protocol version and how much arrives with the handshake.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "../../lib-pelvaro/src/mqtt_receive.hpp"
#include "pelvaro/subscriber/mqtt_packets.hpp"

namespace {

using namespace pelvaro;

// Walks the input as a run of packets of one protocol version, calling every parser on the bytes
// from `pos` onward. The size that parse_packet reports moves `pos` forward. A size of zero ends
// the walk, so bytes that never parse cannot make it loop forever.
void walk_packets(std::span<const std::uint8_t> bytes, bool mqtt5) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto rest = bytes.subspan(pos);
        (void)subscriber::probe_disconnect(rest, mqtt5);
        (void)subscriber::read_remaining_length(rest);
        (void)subscriber::read_pubrel(rest);
        const subscriber::PacketHead head = subscriber::read_packet_head(rest, mqtt5);
        if (const auto* h = std::get_if<subscriber::packet::PublishHead>(&head)) {
            // The head is read before its packet is whole: the topic must lie inside the bytes at hand.
            if (h->topic.data() < rest.data() ||
                h->topic.data() + h->topic.size() > rest.data() + rest.size())
                __builtin_trap();
        }
        const subscriber::ParsedPacket p = subscriber::parse_packet(rest, mqtt5);
        std::size_t size = 0;
        std::visit(
            [&](const auto& v) {
                // Only alternatives with a `size` member say how many bytes they took; any other
                // alternative leaves `size` at 0, and the walk stops there.
                if constexpr (requires { v.size; }) size = v.size;
            },
            p);
        if (const auto* pub = std::get_if<subscriber::packet::Publish>(&p)) {
            // Views must lie inside the packet.
            if (pub->topic.data() < rest.data() ||
                pub->payload.data() + pub->payload.size() > rest.data() + size) {
                __builtin_trap();
            }
        }
        if (size == 0) break;
        pos += size;
    }
}

// One receive lane, kept across inputs: a ring whose consumer end stays here while the producer
// end goes into `args`, and an arena held both here (for reading payloads back) and by `args` (for
// the receive path).
struct Lane {
    Lane() {
        auto ends = engine::make_lane_ring(4096);
        arena = std::move(*engine::new_arena(4 << 20, 4096, 0));
        consumer = std::make_unique<engine::RingConsumer>(std::move(ends->consumer));
        args.stop_flag = std::make_shared<std::atomic<bool>>(false);
        args.arena = arena;
        args.ring = std::make_unique<engine::RingProducer>(std::move(ends->producer));
        // Sized to kMinReceiveBuffer and handed by reference to every Connection, so one buffer
        // serves every input.
        buf.assign(engine::mqtt_receive::kMinReceiveBuffer, 0);
    }
    // Reads back what the receive path published: checks each slot's lengths against the limits,
    // touches every payload byte in the arena, then releases the arena up to the batch's last
    // sequence and afterwards the ring slots.
    void drain() {
        const engine::RingBatch b = consumer->poll();
        if (b.empty()) return;
        // The batch bounds are inclusive: first..last.
        for (std::int64_t s = b.first; s <= b.last; ++s) {
            const engine::RingSlot& slot = consumer->slot(s);
            if (slot.topic_len > engine::kMaxTopicLen || slot.payload_len > engine::kMaxPayloadLen)
                __builtin_trap();
            const auto p = arena->payload(slot.arena_offset, slot.payload_len);
            // The XOR into a volatile makes every payload byte really be read, so a sanitizer sees
            // any read outside the arena.
            volatile std::uint8_t sink = 0;
            for (std::uint8_t c : p) sink = sink ^ c;
        }
        engine::arena_release(*arena, static_cast<std::uint64_t>(b.last));
        consumer->release(b.last);
    }

    std::shared_ptr<engine::LaneArena> arena;
    std::unique_ptr<engine::RingConsumer> consumer;
    engine::MqttWorkerArgs args;
    prom::LanePublishedCounter published{"fuzz", "0"};
    std::vector<std::uint8_t> buf;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> all(data, size);
    walk_packets(all, false);
    walk_packets(all, true);
    if (size < 1) return 0;

    // Static, so the arena and ring carry state from one input to the next; drain() at the end of
    // each input keeps them from filling.
    static Lane lane;
    // Bit 0 picks the version, and the other seven bits give up to 127 body bytes that count as
    // already received with the handshake. Example: 0x0B gives MQTT 5 and puts the first min(body
    // size, 5) bytes into hs.leftover; the rest goes over the socket.
    const bool mqtt5 = (data[0] & 1) != 0;
    const auto body = all.subspan(1);
    const std::size_t split = std::min<std::size_t>(body.size(), data[0] >> 1);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    subscriber::MqttHandshake hs;
    hs.mqtt5 = mqtt5;
    hs.limits.keepalive_s = 0;
    hs.leftover.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(split));
    const auto rest = body.subspan(split);
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    if (!rest.empty() && ::send(fds[1], rest.data(), rest.size(), MSG_NOSIGNAL) < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    ::shutdown(fds[1], SHUT_WR);
    {
        // The writing end is already shut, so after the sent bytes the connection reads end of
        // stream. The scope ends the Connection before its replies are read back.
        engine::mqtt_receive::Connection conn(lane.args, lane.published, lane.buf,
                                              subscriber::MqttStream(fds[0], nullptr), std::move(hs));
        (void)conn.run();
    }
    std::uint8_t sink[4096];
    // On the non-blocking socket, the loop empties whatever the connection wrote back, such as
    // acknowledgements, and stops at end of stream or when nothing is left.
    while (::recv(fds[1], sink, sizeof sink, 0) > 0) {
    }
    ::close(fds[1]);
    lane.drain();
    return 0;
}
