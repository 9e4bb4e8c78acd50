#include "metrics_server.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "banner.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/tsc/wall_clock.hpp"

namespace pelvaro::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

float clamp_tick(float secs) {
    return std::isfinite(secs) && secs >= MIN_TICK_SECS ? secs : MIN_TICK_SECS;
}

// How long the loop waits between looks at the lanes' channel, which has no waker of its own.
constexpr std::chrono::milliseconds EVENT_POLL{2};
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
constexpr std::chrono::milliseconds SAMPLER_PAUSE{200};
// A handshake pending this long is behind any client that keeps up; a client whose frame has waited this long
// on its socket is behind.
constexpr std::chrono::milliseconds HANDSHAKE_GRACE{25};
constexpr std::chrono::milliseconds LAGGING{1000};

}  // namespace

std::shared_ptr<MetricsServerState> make_metrics_server_state(std::uint32_t lane_count) {
    auto state = std::make_shared<MetricsServerState>();
    auto [tx, rx] = broadcast::channel<MetricsMessage>(METRICS_FANOUT_CAPACITY);
    state->fanout_sender = std::move(tx);
    state->lane_count = lane_count;
    return state;  // rx is dropped here: the channel has receivers only while clients are connected
}

Throughput ThroughputAggregator::lane_report(const engine::LaneThroughput& event, std::uint64_t now_ns) {
    msgs_ = saturating_add(msgs_, event.msgs);
    metrics_ = saturating_add(metrics_, event.metrics);
    latest_snapshot_ = event.snapshot_id;
    return Throughput{Stream::Lane,  now_ns,           event.msgs, event.metrics, clamp_tick(event.tick_secs),
                      event.lane_id, event.snapshot_id};
}

Throughput ThroughputAggregator::aggregate_report(SteadyClock::time_point now, std::uint64_t now_ns) {
    const auto elapsed = now > previous_ ? now - previous_ : SteadyClock::duration::zero();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    const float tick = static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9F;
    Throughput t{Stream::Aggregate, now_ns, msgs_, metrics_, clamp_tick(tick), 0, latest_snapshot_};
    previous_ = now;
    msgs_ = 0;
    metrics_ = 0;
    return t;
}

SystemSampler::SystemSampler(sysinfo::Roots roots) : roots_(roots), reader_(roots) {
    reader_.refresh_memory();
    reader_.refresh_cpu();
    reader_.refresh_all_processes();
}

void SystemSampler::finish() {
    os_name_ = sysinfo::os_name(roots_).value_or("Unknown");
    hostname_ = sysinfo::host_name().value_or("Unknown");
    const auto& cpus = reader_.cpus();
    cpu_brand_ = cpus.empty() ? std::string() : cpus.front().brand;
    cpu_cores_ = static_cast<std::uint32_t>(cpus.size());
    network_.emplace(roots_);
}

std::pair<std::uint64_t, std::uint64_t> SystemSampler::byte_sums() const {
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    for (const auto& iface : network_->interfaces()) {
        rx = saturating_add(rx, iface.latest[sysinfo::RX_BYTES]);
        tx = saturating_add(tx, iface.latest[sysinfo::TX_BYTES]);
    }
    return {rx, tx};
}

void SystemSampler::baseline() {
    if (!network_) finish();
    network_->refresh();
    std::tie(previous_rx_, previous_tx_) = byte_sums();
}

System SystemSampler::sample(const MetricsServerState& state, int pid, std::uint64_t now_ns) {
    if (!network_) finish();
    reader_.refresh_memory();
    reader_.refresh_cpu();
    reader_.refresh_all_processes();
    network_->refresh();
    System s;
    if (const auto* p = reader_.process(pid)) {
        s.cpu_percent = p->cpu_usage;
        s.memory_bytes = p->rss_bytes;
    }
    const auto [rx, tx] = byte_sums();
    // Rates over the nominal period, whatever the timer's real spacing was.
    const auto period = static_cast<std::uint64_t>(SYSTEM_PERIOD.count());
    s.network_rx_bytes_per_sec = rx >= previous_rx_ ? (rx - previous_rx_) / period : 0;
    s.network_tx_bytes_per_sec = tx >= previous_tx_ ? (tx - previous_tx_) / period : 0;
    previous_rx_ = rx;
    previous_tx_ = tx;
    s.timestamp_ns = now_ns;
    s.batches_sent = state.batches_sent.load(std::memory_order_relaxed);
    s.batches_dropped = state.batches_dropped();
    s.lane_count = state.lane_count;
    s.uptime_secs = sysinfo::uptime_secs(roots_).value_or(0);
    s.memory_total_bytes = reader_.total_memory();
    s.os_name = os_name_;
    s.hostname = hostname_;
    s.cpu_brand = cpu_brand_;
    s.cpu_cores = cpu_cores_;
    return s;
}

namespace {

class Client;

// Lines about refused, timed-out and closed clients: one a second at most, whatever a flood of connections
// brings; the ones held back are counted in a line of their own once the second is over.
class ClientLines {
  public:
    explicit ClientLines(const asio::any_io_executor& ex) : timer_(ex) {}

    void line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        const auto now = SteadyClock::now();
        if (now < next_) {
            ++held_;
            arm();
            return;
        }
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        if (held_ > 0) {
            log::linef("%s (and %llu more refused, timed out or closed before it)", text,
                       static_cast<unsigned long long>(held_));
        } else {
            log::linef("%s", text);
        }
        held_ = 0;
        next_ = now + LINE_SPACING;
    }

  private:
    static constexpr std::chrono::seconds LINE_SPACING{1};

    void arm() {
        if (armed_) return;
        armed_ = true;
        timer_.expires_at(next_);
        timer_.async_wait([this](beast::error_code ec) {
            if (ec) return;  // the clients are gone with the runtime
            armed_ = false;
            flush();
        });
    }

    void flush() {
        if (held_ == 0) return;
        if (SteadyClock::now() < next_) {  // a line went out meanwhile
            arm();
            return;
        }
        log::linef("WS clients: %llu more refused, timed out or closed since the previous line",
                   static_cast<unsigned long long>(held_));
        held_ = 0;
        next_ = SteadyClock::now() + LINE_SPACING;
    }

    asio::steady_timer timer_;
    SteadyClock::time_point next_{};
    std::uint64_t held_ = 0;
    bool armed_ = false;
};

// Every client connected (the cap bounds how many connections outside peers can hold), and those whose
// receiver ran empty, waiting until the next message is sent.
struct Clients {
    explicit Clients(const asio::any_io_executor& ex) : lines(ex) {}
    std::vector<Client*> all;
    std::vector<std::shared_ptr<Client>> waiting;
    ClientLines lines;
    void wake();
    // The client furthest behind, closed to make room for a newcomer; false when there is none.
    bool make_room();
};

std::string peer_text(const tcp::endpoint& ep) {
    const auto addr = ep.address();
    std::string text = addr.to_string();
    if (addr.is_v6()) text = std::string("[").append(text).append("]");
    return text.append(":").append(std::to_string(ep.port()));
}

// Bytes written to a socket that its peer has not taken yet.
int unsent_bytes(int fd) {
    int n = 0;
    return ::ioctl(fd, TIOCOUTQ, &n) == 0 ? n : -1;
}

class Client : public std::enable_shared_from_this<Client> {
  public:
    Client(tcp::socket socket, broadcast::Receiver<MetricsMessage> rx, std::shared_ptr<Clients> clients,
           std::string peer, std::chrono::milliseconds stall_timeout)
        : ws_(std::move(socket)),
          rx_(std::move(rx)),
          clients_(std::move(clients)),
          peer_(std::move(peer)),
          stall_timeout_(stall_timeout),
          stall_timer_(ws_.get_executor()),
          connected_at_(SteadyClock::now()) {
        clients_->all.push_back(this);
    }
    ~Client() { leave(); }

    bool open() const { return open_; }
    // How long the client has held things up: since it connected while its handshake is pending, since its
    // frame went to a socket that has not taken it, none while it waits for the next message.
    SteadyClock::duration behind(SteadyClock::time_point now) const {
        if (!open_) return now - connected_at_;
        return writing_ ? now - write_started_at_ : SteadyClock::duration::zero();
    }
    SteadyClock::time_point connected_at() const { return connected_at_; }
    // The client got in by closing another one.
    bool made_room = false;

    // Closes the connection for a newcomer; its pending operations fail and let go of it.
    // The line tells a client that lagged from one that kept up and went only because every client did.
    void evict(SteadyClock::time_point now) {
        const auto seconds = [](SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); };
        if (!open_) {
            clients_->lines.line("WS client %s closed to make room for a new client: no handshake for %.1f s",
                                 peer_.c_str(), seconds(behind(now)));
        } else if (behind(now) >= LAGGING) {
            clients_->lines.line("WS client %s closed to make room for a new client: behind for %.1f s",
                                 peer_.c_str(), seconds(behind(now)));
        } else {
            clients_->lines.line(
                "WS client %s closed to make room for a new client: it kept up (connected for %.1f s), as "
                "every client did",
                peer_.c_str(), seconds(now - connected_at_));
        }
        leave();
        evicted_ = true;
        stall_timer_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
        // The list may hold the last reference: nothing of this client is touched after it.
        auto& waiting = clients_->waiting;
        const auto it =
            std::find_if(waiting.begin(), waiting.end(), [this](const auto& c) { return c.get() == this; });
        if (it != waiting.end()) waiting.erase(it);
    }

    void start() {
        // A peer that never completes its handshake is closed; after it there is no time-out (one-way feed).
        ws_.set_option(
            websocket::stream_base::timeout{WS_HANDSHAKE_TIMEOUT, websocket::stream_base::none(), false});
        ws_.auto_fragment(false);
        ws_.async_accept([self = shared_from_this()](beast::error_code ec) { self->on_accept(ec); });
    }

    // Forwards what the receiver holds, one frame at a time, until it runs empty.
    void pump() {
        for (;;) {
            auto r = rx_.try_recv();
            switch (r.status) {
                case broadcast::RecvStatus::Value:
                    try {
                        frame_ = metrics_message_to_json(*r.value);
                    } catch (const std::exception&) {
                        frame_.clear();
                    }
                    writing_ = true;
                    write_started_at_ = SteadyClock::now();
                    if (!watching_) watch();
                    ws_.async_write(asio::buffer(frame_),
                                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                        self->writing_ = false;
                                        ++self->frames_written_;
                                        if (!ec) {
                                            self->pump();
                                        } else {
                                            // A failed write ends the client silently; the watch lets go
                                            // of it at once, freeing its slot.
                                            self->stall_timer_.cancel();
                                        }
                                    });
                    return;
                case broadcast::RecvStatus::Lagged:
                    log::linef("WS client lagged, dropped %llu messages",
                               static_cast<unsigned long long>(r.missed));
                    continue;
                case broadcast::RecvStatus::Empty:
                    clients_->waiting.push_back(shared_from_this());
                    return;
                case broadcast::RecvStatus::Closed:
                    return;
            }
        }
    }

  private:
    // While a frame waits for the client, looks a few times per stall time whether the client took anything
    // (a frame finished, or fewer bytes unsent); one that took nothing for the whole stall time is closed.
    void watch() {
        watching_ = true;
        progress_at_ = SteadyClock::now();
        seen_frames_ = frames_written_;
        seen_unsent_ = unsent_bytes(beast::get_lowest_layer(ws_).native_handle());
        arm_watch();
    }

    void arm_watch() {
        stall_timer_.expires_after(stall_timeout_ / 4);
        stall_timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->on_watch(ec); });
    }

    void on_watch(beast::error_code ec) {
        if (ec) {
            watching_ = false;
            return;
        }
        auto& socket = beast::get_lowest_layer(ws_);
        const auto now = SteadyClock::now();
        const int unsent = socket.is_open() ? unsent_bytes(socket.native_handle()) : -1;
        if (frames_written_ != seen_frames_ || unsent != seen_unsent_) {
            progress_at_ = now;
            seen_frames_ = frames_written_;
            seen_unsent_ = unsent;
        }
        if (!writing_ || !socket.is_open()) {  // nothing waits: the next frame starts a new watch
            watching_ = false;
            return;
        }
        if (now - progress_at_ >= stall_timeout_) {
            watching_ = false;
            clients_->lines.line("WS client %s closed: took nothing for %g s while messages waited",
                                 peer_.c_str(), std::chrono::duration<double>(stall_timeout_).count());
            beast::error_code ignored;
            socket.close(ignored);  // the pending write fails and the client ends, freeing its slot
            return;
        }
        arm_watch();
    }

    void on_accept(beast::error_code ec) {
        if (evicted_) return;  // its line is written
        if (ec) {
            clients_->lines.line("WS handshake failed: %s", ec.message().c_str());
            return;
        }
        open_ = true;
        ws_.text(true);
        pump();
    }

    websocket::stream<tcp::socket> ws_;
    broadcast::Receiver<MetricsMessage> rx_;
    std::shared_ptr<Clients> clients_;
    std::string frame_;
    std::string peer_;
    std::chrono::milliseconds stall_timeout_;
    asio::steady_timer stall_timer_;
    bool writing_ = false;   // a frame is on its way to the client
    bool watching_ = false;  // the stall timer runs
    std::uint64_t frames_written_ = 0;
    std::uint64_t seen_frames_ = 0;
    int seen_unsent_ = -1;
    SteadyClock::time_point progress_at_;
    SteadyClock::time_point connected_at_;
    SteadyClock::time_point write_started_at_;
    bool open_ = false;     // the handshake is done
    bool evicted_ = false;  // closed to make room for a newcomer

    void leave() {
        auto& all = clients_->all;
        if (const auto it = std::find(all.begin(), all.end(), this); it != all.end()) all.erase(it);
    }
};

void Clients::wake() {
    auto ready = std::move(waiting);
    waiting.clear();
    for (auto& c : ready) c->pump();
}

bool Clients::make_room() {
    if (all.empty()) return false;
    // Furthest behind first: a client whose frame has waited on its socket for a while, the longest first;
    // then a pending handshake, the oldest first. Then, among clients that keep up, one that got in by
    // closing another, the newest first, so that a churn of connections does not push out those that were
    // there before it. A client that keeps up is never chosen while another lags.
    const auto now = SteadyClock::now();
    struct Rank {
        int level;  // 3 lagging, 2 handshake pending a while, 1 handshake just begun, 0 keeping up
        SteadyClock::duration behind;
        bool made_room;
        SteadyClock::time_point connected_at;
        bool operator>(const Rank& o) const {
            if (level != o.level) return level > o.level;
            if (level > 0) return behind > o.behind;
            if (made_room != o.made_room) return made_room;
            return connected_at > o.connected_at;
        }
    };
    const auto rank = [now](const Client* c) {
        const auto behind = c->behind(now);
        const int level = c->open() ? (behind >= LAGGING ? 3 : 0) : (behind >= HANDSHAKE_GRACE ? 2 : 1);
        return Rank{level, behind, c->made_room, c->connected_at()};
    };
    Client* victim = all.front();
    Rank worst = rank(victim);
    for (Client* c : all) {
        const Rank r = rank(c);
        if (r > worst) {
            worst = r;
            victim = c;
        }
    }
    victim->evict(now);
    return true;
}

class Server {
  public:
    Server(asio::io_context& io, std::shared_ptr<MetricsServerState> state, engine::MetricsReceiver events,
           MetricsServerOptions options)
        : io_(io),
          acceptor_(io),
          state_(std::move(state)),
          events_(std::move(events)),
          options_(std::move(options)),
          clients_(std::make_shared<Clients>(io.get_executor())),
          poll_timer_(io),
          aggregate_timer_(io),
          sample_timer_(io),
          accept_pause_(io),
          aggregator_(SteadyClock::now()) {}
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // Waiting clients hold the client list and it holds them: release them while the runtime is alive.
    ~Server() { clients_->waiting.clear(); }

    bool bind() {
        beast::error_code ec;
        const tcp::endpoint ep(asio::ip::address_v4::any(), options_.port);
        acceptor_.open(ep.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(1024, ec);
        if (ec) {
            log::linef("Metrics server error: %s", ec.message().c_str());
            return false;
        }
        service::print_stdout("📊 Metrics WS  server listening on 0.0.0.0:" +
                              std::to_string(acceptor_.local_endpoint().port()) + "\n");
        return true;
    }

    // First readings of the sampler, a pause with the thread free, then the loop starts.
    void start() {
        sampler_.emplace(options_.roots);
        sample_timer_.expires_after(SAMPLER_PAUSE);
        sample_timer_.async_wait([this](beast::error_code ec) {
            if (ec) return;
            sampler_->finish();
            aggregator_ = ThroughputAggregator(SteadyClock::now());
            schedule_aggregate();
            sampler_->baseline();
            next_sample_ = SteadyClock::now() + SYSTEM_PERIOD;
            schedule_sample();
            accept();
            poll();
        });
    }

  private:
    void send(MetricsMessage m) { state_->fanout_sender.send(std::move(m)); }

    void accept() {
        acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) {
                if (ec == asio::error::operation_aborted) return;
                // Out of descriptors and the like: pause instead of spinning; one line per run of failures.
                if (!accept_failing_) {
                    log::linef("Metrics server accept error: %s", ec.message().c_str());
                    accept_failing_ = true;
                }
                accept_pause_.expires_after(ACCEPT_PAUSE);
                accept_pause_.async_wait([this](beast::error_code e) {
                    if (!e) accept();
                });
                return;
            }
            accept_failing_ = false;
            beast::error_code pe;
            const auto peer = socket.remote_endpoint(pe);
            const std::string who = pe ? std::string("unknown peer") : peer_text(peer);
            // Full: the client furthest behind makes room, so a newcomer always gets in.
            bool made_room = false;
            while (clients_->all.size() >= options_.max_clients && clients_->make_room()) made_room = true;
            if (clients_->all.size() >= options_.max_clients) {
                clients_->lines.line("WS client refused from %s: %zu clients connected", who.c_str(),
                                     clients_->all.size());
                socket.close(pe);
            } else {
                service::print_stdout("🌐 WS  client connected from " + who + "\n");
                auto c = std::make_shared<Client>(std::move(socket), state_->fanout_sender.subscribe(),
                                                  clients_, who, options_.stall_timeout);
                c->made_room = made_room;
                c->start();
            }
            accept();
        });
    }

    void poll() {
        bool sent = false;
        for (;;) {
            if (state_->stop.load()) {
                io_.stop();
                return;
            }
            auto r = events_.try_recv();
            if (r.status == broadcast::RecvStatus::Empty) break;
            if (r.status == broadcast::RecvStatus::Closed) {
                log::line("Metrics channel closed, stopping metrics server");
                io_.stop();
                return;
            }
            if (r.status == broadcast::RecvStatus::Lagged) {
                log::linef("Metrics receiver lagged, dropped %llu messages",
                           static_cast<unsigned long long>(r.missed));
                continue;
            }
            sent = true;
            if (const auto* t = std::get_if<engine::LaneThroughput>(&*r.value)) {
                send(aggregator_.lane_report(*t, tsc::wall_clock_ns()));
                state_->batches_sent.fetch_add(1, std::memory_order_relaxed);
            } else {
                for (const auto& row : std::get<engine::SampleRows>(*r.value).rows) {
                    send(SampleRow{row.snapshot_id, static_cast<std::uint64_t>(row.timestamp_ns), row.topic,
                                   row.metric_name, row.value, row.lane_id});
                }
            }
        }
        if (sent) clients_->wake();
        poll_timer_.expires_after(EVENT_POLL);
        poll_timer_.async_wait([this](beast::error_code ec) {
            if (!ec) poll();
        });
    }

    // A late tick moves the schedule: the next one comes a full period after it.
    void schedule_aggregate() {
        aggregate_timer_.expires_after(AGGREGATE_PERIOD);
        aggregate_timer_.async_wait([this](beast::error_code ec) {
            if (ec) return;
            send(aggregator_.aggregate_report(SteadyClock::now(), tsc::wall_clock_ns()));
            clients_->wake();
            schedule_aggregate();
        });
    }

    // Missed sampling ticks are made up one after another until the schedule is caught up.
    void schedule_sample() {
        sample_timer_.expires_at(next_sample_);
        sample_timer_.async_wait([this](beast::error_code ec) {
            if (ec) return;
            next_sample_ += SYSTEM_PERIOD;
            send(sampler_->sample(*state_, pid_, tsc::wall_clock_ns()));
            clients_->wake();
            schedule_sample();
        });
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    std::shared_ptr<MetricsServerState> state_;
    engine::MetricsReceiver events_;
    MetricsServerOptions options_;
    std::shared_ptr<Clients> clients_;
    asio::steady_timer poll_timer_;
    asio::steady_timer aggregate_timer_;
    asio::steady_timer sample_timer_;
    asio::steady_timer accept_pause_;
    ThroughputAggregator aggregator_;
    std::optional<SystemSampler> sampler_;
    SteadyClock::time_point next_sample_;
    const int pid_ = static_cast<int>(::getpid());
    bool accept_failing_ = false;
};

}  // namespace

void run_metrics_server(std::shared_ptr<MetricsServerState> state, engine::MetricsReceiver events,
                        MetricsServerOptions options) {
    std::optional<asio::io_context> io;
    try {
        io.emplace(1);
    } catch (const std::exception& e) {
        log::linef("failed to create the runtime for the metrics server: %s", e.what());
        std::abort();
    }
    // The server goes first; the clients still held by pending operations go with the runtime.
    Server server(*io, std::move(state), std::move(events), std::move(options));
    if (!server.bind()) return;
    server.start();
    io->run();
}

}  // namespace pelvaro::metrics
