// The receive loop of one broker connection, kept apart from the worker's connection cycle so that the
// packet path can be driven directly (the fuzz target does).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pelvaro/engine/mqtt_worker.hpp"
#include "pelvaro/json/converter.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/prometheus/metrics.hpp"
#include "pelvaro/subscriber/mqtt_connection.hpp"
#include "pelvaro/subscriber/mqtt_packets.hpp"
#include "pelvaro/subscriber/sparkplug_state.hpp"
#include "pelvaro/tsc/counter.hpp"
#include "pelvaro/tsc/wall_clock.hpp"
#include "pelvaro/utf8/escape.hpp"

namespace pelvaro::engine::mqtt_receive {

using subscriber::IoError;
using subscriber::MqttConnectConfig;
using subscriber::MqttError;
using subscriber::MqttStream;

constexpr std::size_t kMinReceiveBuffer = kReceiveBufferSize;

// Reading the socket as soon as a few bytes are in costs the broker dearly: every such read is acknowledged
// at once, the acknowledgement lets the broker's next small write leave alone (its Nagle wait is over), and
// the broker pays the whole TCP path once per message. So while the stream is dense (the last millisecond
// brought at least kDenseMessagesPerMs messages: a broker near its limit) a read that found less than
// kPacedReadBytes is followed by a wait of kReadPauseUs, in which the broker's writes gather into large
// segments. A sparser stream is read as soon as it arrives, as is every stream after a quiet millisecond.
// The wait spins (like the idle back-off's first steps): a thread that slept would add its wake-up to every
// message's way on a busy host.
constexpr std::size_t kPacedReadBytes = 16'384;
constexpr std::uint64_t kReadPauseUs = 50;
constexpr std::uint64_t kDenseMessagesPerMs = 64;

// One pass of waiting for room in the ring or the arena: a few spin hints (the consumer usually frees
// a batch within microseconds), a few yields, then sleeps (100 us, from the 200th pass 1 ms, from the
// 1,200th 10 ms), so that a long hold costs next to no CPU while the slots freed meanwhile keep the
// consumer busy.
inline std::uint32_t hold_backoff(std::uint32_t passes) noexcept {
    if (passes < 64) {
        tsc::spin_hint();
    } else if (passes < 80) {
        std::this_thread::yield();
    } else {
        // A hold past about a second is an outage: the thread then only pings and reads its flags, and
        // 10 ms is nothing against a keepalive or a stop.
        std::this_thread::sleep_for(passes < 200    ? std::chrono::microseconds(100)
                                    : passes < 1200 ? std::chrono::microseconds(1000)
                                                    : std::chrono::microseconds(10'000));
    }
    return passes < 1200 ? passes + 1 : passes;
}

// How one connection ended.
struct Ended {
    enum class Why { Stopped, Reconnect, Closed, Failed } why;
    std::optional<MqttError> error;
};

class Connection {
  public:
    Connection(MqttWorkerArgs& args, prom::LanePublishedCounter& published, std::vector<std::uint8_t>& buf,
               MqttStream stream, subscriber::MqttHandshake hs)
        : args_(args),
          stop_(*args.stop_flag),
          published_(published),
          buf_(buf),
          stream_(std::move(stream)),
          mqtt5_(hs.mqtt5),
          freq_(tsc::counter_frequency()),
          // The keepalive in use is the broker's when it announced one. 0 means none; otherwise ping when
          // nothing was sent for half of it, at most once a second.
          ping_interval_(hs.limits.keepalive_s == 0
                             ? 0
                             : std::max<std::uint64_t>(freq_ * hs.limits.keepalive_s / 2, freq_)),
          // After a PINGREQ, a connection on which nothing at all arrived for one and a half keepalive
          // periods is dead.
          dead_after_(freq_ * hs.limits.keepalive_s * 3 / 2),
          limits_(hs.limits),
          pending_(std::move(hs.leftover)),
          read_pause_(freq_ * kReadPauseUs / 1'000'000),
          window_(freq_ / 1'000),
          qos2_pending_(65536 / 64, 0) {
        const std::uint64_t now = tsc::counter_now();
        last_sent_ = now;
        last_received_ = now;
        last_drain_ = now;
        last_drop_check_ = now;
        window_start_ = now;
        acks_.reserve(4096);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Ended run() {
        std::uint32_t idle = 0;
        for (;;) {
            if (stop_.load(std::memory_order_relaxed)) return {Ended::Why::Stopped, {}};
            if (args_.reconnect_flag && args_.reconnect_flag->load(std::memory_order_relaxed) &&
                args_.reconnect_flag->exchange(false, std::memory_order_acq_rel)) {
                return {Ended::Why::Reconnect, {}};
            }
            const std::uint64_t now = tsc::counter_now();
            if (now - last_drain_ > freq_) {
                last_drain_ = now;
                if (auto r = publish_rebirths(); !r) return failed(MqttError::io(std::move(r).error()));
            }
            if (now - last_drop_check_ > freq_ / 10) {
                // The drop line of a second with drops is told soon after it, later drops or not.
                if (args_.sparkplug_state) subscriber::report_rebirth_drops(*args_.sparkplug_state);
                last_drop_check_ = now;
            }
            if (ping_interval_ != 0 &&
                (now - last_sent_ > ping_interval_ || (!pinged_ && now - last_received_ > ping_interval_))) {
                static constexpr auto kPing = subscriber::build_pingreq();
                if (auto w = send(kPing); !w) return failed(MqttError::io(std::move(w).error()));
                pinged_ = true;
            }
            if (pinged_ && dead_after_ != 0 && now - last_received_ > dead_after_) {
                // While the lane holds back it reads nothing: whatever waits unread is life enough.
                if (subscriber::stream_has_unread(stream_) || pending_pos_ < pending_.size()) {
                    last_received_ = now;
                    pinged_ = false;
                } else {
                    char text[160];
                    std::snprintf(
                        text, sizeof text,
                        "nothing received for %.1f s after PINGREQ (keepalive %u s); connection dead",
                        static_cast<double>(now - last_received_) / static_cast<double>(freq_),
                        static_cast<unsigned>(limits_.keepalive_s));
                    return failed(MqttError::io(IoError::other(text)));
                }
            }
            if (held_ != Hold::None) {
                auto room = wait_for_room();
                if (!room) return failed(std::move(room).error());
                if (!*room) continue;
            }

            if (now < read_after_) {
                tsc::spin_hint();
                continue;
            }
            if (fill_ == buf_.size()) {
                // Not reachable while oversized packets are read past; kept so that a full buffer can
                // never pass for a closed connection.
                return failed(MqttError::protocol("Buffer full (" + std::to_string(fill_) + " bytes)"));
            }
            std::size_t got = 0;
            if (pending_pos_ < pending_.size()) {
                // What the handshake read after the CONNACK comes first, as much as the buffer takes.
                got = std::min(buf_.size() - fill_, pending_.size() - pending_pos_);
                std::memcpy(buf_.data() + fill_, pending_.data() + pending_pos_, got);
                pending_pos_ += got;
                if (pending_pos_ == pending_.size()) {
                    std::vector<std::uint8_t>().swap(pending_);
                    pending_pos_ = 0;
                }
            } else {
                auto r = subscriber::stream_read(
                    stream_, std::span<std::uint8_t>(buf_.data() + fill_, buf_.size() - fill_));
                if (!r) {
                    if (!r.error().would_block()) return failed(MqttError::io(std::move(r).error()));
                    idle = idle_backoff(idle);
                    continue;
                }
                if (*r == 0) return {Ended::Why::Closed, {}};
                got = *r;
                last_received_ = now;
                pinged_ = false;
                if (now - window_start_ >= window_) {
                    dense_ =
                        received_ - window_received_ >= kDenseMessagesPerMs * (now - window_start_) / window_;
                    window_start_ = now;
                    window_received_ = received_;
                }
                if (dense_ && got < kPacedReadBytes) {
                    read_after_ = now + read_pause_;
                    acknowledge_now();
                }
            }
            idle = 0;
            fill_ += got;
            if (skip_ != 0) {
                const std::size_t d = static_cast<std::size_t>(std::min<std::uint64_t>(fill_, skip_));
                std::memmove(buf_.data(), buf_.data() + d, fill_ - d);
                fill_ -= d;
                skip_ -= d;
            }
            if (auto e = process(); !e.ok()) return failed(std::move(e).error());
        }
    }

  private:
    // Why the packet at the start of the buffer waits: no free ring slot, or no room in the arena.
    enum class Hold { None, Ring, Arena };
    // A lane fed faster than its consumer holds back for moments all the time; that is flow control, not
    // news. A hold this long (a stalled egress, a slow consumer) is told when it is reached and when it ends.
    static constexpr std::chrono::seconds kHoldWorthTelling{1};

    // While a message is held the socket stays unread, so the broker holds back (TCP flow control, then
    // its own queue limits), while the passes of the receive loop go on pinging and reading the stop and
    // reconnect flags. Tries the held packet (and the rest of the buffer) again; true once it was taken.
    // A stop in the meantime leaves the held message unforwarded and unacknowledged.
    Result<bool, MqttError> wait_for_room() {
        // Still no slot: nothing to try (the ring's cursor is one load; the packet is not parsed again).
        const bool ring_full = held_ == Hold::Ring && args_.ring->try_claim() == nullptr;
        if (!ring_full) {
            if (auto e = process(); !e.ok()) return err(std::move(e).error());
        }
        const auto held_for = std::chrono::steady_clock::now() - *held_since_;
        if (held_ != Hold::None) {
            if (!hold_told_ && held_for >= kHoldWorthTelling) {
                say_held("full — holding back the broker until the consumer catches up", -1);
                hold_told_ = true;
            }
            hold_passes_ = hold_backoff(hold_passes_);
            return false;
        }
        if (hold_told_)
            say_held("drained — held back the broker for", std::chrono::duration<double>(held_for).count());
        held_since_.reset();
        hold_told_ = false;
        hold_passes_ = 0;
        return true;
    }

    // The message cannot be taken yet.
    Result<void, MqttError> hold(Hold why) {
        if (!held_since_) {
            held_since_ = std::chrono::steady_clock::now();
            held_what_ = why == Hold::Ring ? "ring" : "arena";
        }
        held_ = why;
        return {};
    }

    // `secs` below zero: the hold began; otherwise it ended after that long.
    void say_held(const char* what, double secs) {
        const std::string ns = args_.identity ? args_.identity->load()->namespace_ : std::string();
        char took[32] = "";
        if (secs >= 0) std::snprintf(took, sizeof took, " %.1f s", secs);
        log::linef("[lane=%s ns=%s] %s %s%s", args_.lane_label.c_str(), utf8::escape_control(ns).c_str(),
                   held_what_, what, took);
    }

    Ended failed(MqttError e) {
        flush_acks();
        return {Ended::Why::Failed, std::move(e)};
    }

    Result<void, IoError> send(std::span<const std::uint8_t> bytes) {
        if (auto w = subscriber::stream_write_all(stream_, bytes); !w) return w;
        if (auto f = subscriber::stream_flush(stream_); !f) return f;
        last_sent_ = tsc::counter_now();
        return {};
    }

    // A read that drained the socket leaves its TCP acknowledgement to the kernel, which may hold it for
    // the delayed-ACK timer when the segments were of equal size; the broker's Nagle wait would then hold
    // its next small writes as long (milliseconds). Paced reads send it at once.
    void acknowledge_now() noexcept {
        const int one = 1;
        (void)::setsockopt(stream_.fd(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }

    // Acknowledgements of one read go out together; a failed write shows up at the next read.
    void flush_acks() {
        if (acks_.empty()) return;
        (void)send(acks_);
        acks_.clear();
    }

    void ack(const subscriber::AckPacket& packet) { acks_.insert(acks_.end(), packet.begin(), packet.end()); }

    bool qos2_seen(std::uint16_t id) const { return (qos2_pending_[id >> 6] >> (id & 63)) & 1; }
    void qos2_mark(std::uint16_t id, bool on) {
        const std::uint64_t bit = std::uint64_t{1} << (id & 63);
        if (on) {
            qos2_pending_[id >> 6] |= bit;
        } else {
            qos2_pending_[id >> 6] &= ~bit;
        }
    }

    // Up to 64 commands a second go out, oldest first. One that this connection can never carry (larger than
    // the broker's Maximum Packet Size, or a topic longer than MQTT allows) is given up for the broker and
    // costs nothing of the 64, so the commands behind it still go out now: however many such commands wait,
    // the queue moves and each is said once, in the given-up line. A failed write leaves the connection
    // unusable (part of a packet may be out): the connection ends with that error, and the command and those
    // behind it go back to the front of the queue for the next connection; a command whose writes failed
    // MAX_REBIRTH_SEND_FAILURES times is given up.
    Result<void, IoError> publish_rebirths() {
        if (!args_.sparkplug_state || !args_.identity) return {};
        auto& state = *args_.sparkplug_state;
        const auto identity = args_.identity->load();
        std::size_t budget = subscriber::MAX_REBIRTH_DRAIN;
        while (budget > 0) {
            auto requests = subscriber::drain_rebirth_requests(state, identity->key_prefix, budget);
            const bool queue_emptied = requests.size() < budget;
            for (std::size_t i = 0; i < requests.size(); ++i) {
                const auto& req = requests[i];
                const subscriber::RebirthPayload payload =
                    subscriber::rebirth_payload(subscriber::wall_clock_ms());
                std::string topic = "spBv1.0/";
                topic.append(req.group_id).append("/NCMD/").append(req.edge_node_id);
                rebirth_packet_.resize(topic.size() + payload.len + 16);
                const auto n = subscriber::build_publish(rebirth_packet_, topic, payload.view(),
                                                         limits_.publish_retain(false), mqtt5_);
                if (!n) {
                    subscriber::rebirth_request_given_up(
                        state, req,
                        "topic of " + std::to_string(topic.size()) + " bytes is longer than MQTT allows");
                    continue;
                }
                if (!limits_.fits(*n)) {
                    subscriber::rebirth_request_given_up(
                        state, req,
                        "packet of " + std::to_string(*n) +
                            " bytes exceeds the broker's Maximum Packet Size of " +
                            std::to_string(limits_.maximum_packet_size));
                    continue;
                }
                if (auto w = send(std::span<const std::uint8_t>(rebirth_packet_.data(), *n)); !w) {
                    // A command given up now is not taken back.
                    (void)subscriber::rebirth_send_failed(state, req, w.error().message);
                    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(i));
                    subscriber::return_rebirth_requests(state, std::move(requests));
                    return w;
                }
                --budget;
                subscriber::rebirth_request_sent(state, req);
                log::linef("[MQTT] requested rebirth for %s/%s", req.group_id.c_str(),
                           req.edge_node_id.c_str());
            }
            if (queue_emptied) break;
        }
        return {};
    }

    // Handles every whole packet in the buffer, then keeps the partial rest at its start.
    Result<void, MqttError> process() {
        std::size_t pos = 0;
        Result<void, MqttError> result;
        held_ = Hold::None;
        while (fill_ - pos >= 2) {
            const std::span<const std::uint8_t> rest(buf_.data() + pos, fill_ - pos);
            const auto rl = subscriber::read_remaining_length(rest.subspan(1));
            if (!rl) {
                if (rest.size() > 5) result = err(MqttError::protocol("Malformed remaining length"));
                break;
            }
            const std::uint64_t total = 1 + rl->bytes + rl->value;
            if (total > rest.size()) {
                if (total > buf_.size()) {
                    // It can never be held whole: read past it as it arrives.
                    auto skipped = skip_oversized(rest);
                    if (!skipped) {
                        result = err(std::move(skipped).error());
                        break;
                    }
                    if (*skipped) {
                        skip_ = total - rest.size();
                        pos = fill_;
                    }
                }
                break;
            }
            if (auto h = handle(rest.first(static_cast<std::size_t>(total))); !h) {
                result = std::move(h);
                break;
            }
            if (held_ != Hold::None) break;  // stays at the start of the buffer
            pos += static_cast<std::size_t>(total);
        }
        if (result.ok() && pos != 0) {
            std::memmove(buf_.data(), buf_.data() + pos, fill_ - pos);
            fill_ -= pos;
        }
        flush_acks();
        return result;
    }

    // The head of a packet larger than the receive buffer. True once it has been dealt with (counted,
    // acknowledged); false while the bytes needed for that have not all arrived.
    Result<bool, MqttError> skip_oversized(std::span<const std::uint8_t> rest) {
        const subscriber::PacketHead head = subscriber::read_packet_head(rest, mqtt5_);
        if (std::holds_alternative<subscriber::packet::Incomplete>(head)) return false;
        if (const auto* p = std::get_if<subscriber::packet::PublishHead>(&head)) {
            if (p->qos == 3) return err(violation(subscriber::kReasonMalformedPacket, "PUBLISH with QoS 3"));
            count_oversized(p->topic, p->payload_len);
            if (p->packet_id) acknowledge(p->qos, *p->packet_id);
        }
        return true;
    }

    void count_oversized(std::span<const std::uint8_t> topic, std::uint64_t len) {
        ++stats_.payload_skips;
        prom::inc_messages_oversized();
        subscriber::warn_oversize(stats_, "PAYLOAD SKIPPED", topic, len, kMaxPayloadLen);
    }

    void acknowledge(std::uint8_t qos, std::uint16_t id) {
        if (qos == 1) {
            ack(subscriber::build_puback(id));
        } else if (qos == 2) {
            ack(subscriber::build_pubrec(id));
            qos2_mark(id, true);
        }
    }

    Result<void, MqttError> handle(std::span<const std::uint8_t> pkt) {
        const subscriber::ParsedPacket parsed = subscriber::parse_packet(pkt, mqtt5_);
        if (const auto* p = std::get_if<subscriber::packet::Publish>(&parsed)) return on_publish(*p);
        if (const auto* inv = std::get_if<subscriber::packet::Invalid>(&parsed)) {
            return err(MqttError::protocol(inv->message));
        }
        if (std::holds_alternative<subscriber::packet::Other>(parsed)) {
            // The broker ends the connection and says why.
            if (const auto d = subscriber::probe_disconnect(pkt, mqtt5_)) {
                return err(
                    MqttError::disconnected(d->reason, subscriber::shown_broker_text(d->reason_string)));
            }
            // PUBREL of a QoS 2 delivery: complete it.
            if (const auto id = subscriber::read_pubrel(pkt)) {
                ack(subscriber::build_pubcomp(*id));
                qos2_mark(*id, false);
            }
        }
        return {};
    }

    // The broker broke the protocol: tell it why where the version can (a 3.1.1 DISCONNECT would only
    // cancel the will), and end the connection.
    MqttError violation(std::uint8_t reason, std::string text) {
        flush_acks();
        if (mqtt5_) (void)send(subscriber::build_disconnect(reason, true).view());
        return MqttError::protocol(std::move(text));
    }

    Result<void, MqttError> on_publish(const subscriber::packet::Publish& p) {
        // Checked before anything is taken, counted or acknowledged.
        if (p.qos == 3) return err(violation(subscriber::kReasonMalformedPacket, "PUBLISH with QoS 3"));
        if (p.topic_alias) {
            return err(violation(
                subscriber::kReasonTopicAliasInvalid,
                "PUBLISH with topic alias " + std::to_string(*p.topic_alias) + ", which was never granted"));
        }
        if (p.topic.empty())
            return err(violation(subscriber::kReasonProtocolError, "PUBLISH with an empty topic"));
        ++received_;
        const std::span<const std::uint8_t> topic = p.topic;
        const std::size_t kept_len = std::min(topic.size(), kMaxTopicLen);
        const std::uint16_t id = p.packet_id.value_or(0);
        // A QoS 2 message redelivered before its PUBREL was forwarded already.
        const bool duplicate = p.qos == 2 && qos2_seen(id);
        if (!duplicate) {
            // A held message is tried again from here: nothing before the room checks counts or says
            // anything.
            RingSlot* slot = args_.ring->try_claim();
            if (slot == nullptr) return hold(Hold::Ring);
            std::span<const std::uint8_t> payload = p.payload;
            const auto converted = json::convert_json_payload(topic, payload);
            if (converted) payload = converted->bytes;
            std::optional<std::uint32_t> offset;
            if (payload.size() <= kMaxPayloadLen && payload.size() <= args_.arena->capacity()) {
                offset = arena_alloc(*args_.arena, payload.size(),
                                     static_cast<std::uint64_t>(args_.ring->next_sequence()));
                if (!offset) return hold(Hold::Arena);
            }
            warn_truncated(topic);
            if (payload.size() > kMaxPayloadLen) {
                count_oversized(topic, payload.size());
            } else if (!offset) {
                prom::inc_messages_dropped();  // longer than the whole arena: could never be placed
            } else {
                if (!payload.empty())
                    std::memcpy(args_.arena->data() + *offset, payload.data(), payload.size());
                slot->payload_len = static_cast<std::uint32_t>(payload.size());
                slot->topic_len = static_cast<std::uint16_t>(kept_len);
                slot->arena_offset = *offset;
                slot->ingress_ns = tsc::wall_clock_ns();
                std::memcpy(slot->topic, topic.data(), kept_len);
                args_.ring->publish();
                published_.increment({reinterpret_cast<const char*>(topic.data()), kept_len});
            }
        } else {
            warn_truncated(topic);
        }
        if (p.qos != 0) acknowledge(p.qos, id);
        return {};
    }

    void warn_truncated(std::span<const std::uint8_t> topic) {
        if (topic.size() <= kMaxTopicLen) return;
        ++stats_.topic_truncations;
        subscriber::warn_oversize(stats_, "TOPIC TRUNCATED", topic, topic.size(), kMaxTopicLen);
    }

    MqttWorkerArgs& args_;
    const std::atomic<bool>& stop_;
    prom::LanePublishedCounter& published_;
    std::vector<std::uint8_t>& buf_;
    MqttStream stream_;
    bool mqtt5_;
    std::uint64_t freq_;
    std::uint64_t ping_interval_;
    std::uint64_t dead_after_;         // 0: keepalive 0, no pings and no MQTT liveness check
    subscriber::BrokerLimits limits_;  // what the broker announced for this connection
    // Read by the handshake after the CONNACK, not yet moved into the buffer.
    std::vector<std::uint8_t> pending_;
    std::size_t pending_pos_ = 0;
    std::uint64_t last_sent_ = 0;
    std::uint64_t last_received_ = 0;  // counter value of the last read that brought bytes
    bool pinged_ = false;              // a PINGREQ went out since then
    std::uint64_t last_drain_ = 0;
    std::uint64_t read_pause_;           // kReadPauseUs in counter ticks
    std::uint64_t read_after_ = 0;       // counter value before which the socket is not read
    std::uint64_t window_;               // one millisecond in counter ticks
    std::uint64_t window_start_ = 0;     // counter value at which the current window began
    std::uint64_t received_ = 0;         // PUBLISH packets handled on this connection
    std::uint64_t window_received_ = 0;  // received_ when the current window began
    bool dense_ = false;                 // the last whole window was dense: reads are paced
    std::size_t fill_ = 0;
    std::uint64_t skip_ = 0;  // bytes of an oversized packet still to be read past
    Hold held_ = Hold::None;
    std::uint32_t hold_passes_ = 0;
    std::optional<std::chrono::steady_clock::time_point> held_since_;  // set while messages are held
    bool hold_told_ = false;
    const char* held_what_ = "ring";
    subscriber::TruncationStats stats_;
    std::vector<std::uint64_t> qos2_pending_;  // packet ids answered with PUBREC, awaiting PUBREL
    std::vector<std::uint8_t> acks_;

    std::uint64_t last_drop_check_ = 0;  // counter value of the last report of dropped rebirth requests
    std::vector<std::uint8_t> rebirth_packet_;
};

}  // namespace pelvaro::engine::mqtt_receive
