/*
 * Runs the administration thread's life. It connects and sends a Register, then waits briefly for
 * a RegistrationAck. After that it receives server messages in one-second reads: it stores
 * acknowledged instance ids, answers configuration pushes, and turns Restart and Drain into main's
 * flags. Between messages it sends heartbeats at the context's interval. Failed connects and
 * registrations wait through back_off, whose delay doubles up to 60 seconds; a session lost after
 * it was running starts again at one second. The thread reaches main only through the two shared
 * flags and the context's update sender, and it checks the flags often enough to end soon after
 * one is set.
 */
#include "pelvaro/admin/channel.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "overloaded.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/sysinfo/sysinfo.hpp"

namespace pelvaro::admin {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Polled in every wait loop, so a store missed once is seen at the next check.
bool is_set(const SharedFlag& flag) {
    return flag->load(std::memory_order_relaxed);
}

// Release store: whatever this thread wrote before setting the flag is visible to a reader that
// loads it with acquire.
void set(const SharedFlag& flag) {
    flag->store(true, std::memory_order_release);
}

// One back-off wait of `delay` seconds, sliced so a shutdown is seen within 250 ms; doubles the
// delay for the next time (32 is followed by 60, never more). False when shutdown ends the thread.
bool back_off(std::uint64_t& delay, const SharedFlag& shutdown_flag) {
    const std::uint64_t d = delay;
    log::escaped_line("[admin-ws] reconnecting in " + std::to_string(d) + "s\xE2\x80\xA6");
    // Trace: 1→2→4→8→16→32; from 32, min(32,30)·2 = 60; from 60 it stays at 60.
    delay = 2 * std::min<std::uint64_t>(d, 30);
    const auto start = Clock::now();
    // Checks shutdown every 250 ms; the wait can run up to one slice past `d`.
    while (Clock::now() - start < std::chrono::seconds(d) && !is_set(shutdown_flag)) {
        std::this_thread::sleep_for(milliseconds(250));
    }
    return !is_set(shutdown_flag);
}

// A failed write is ignored: the file keeps whatever it held before.
void store_instance_id(const AdminContext& context, const std::string& id) {
    (void)conf::write_file_atomic(context.state_dir / "instance_id", std::string_view(id));
}

// Only CPU and memory are sampled; the network and disk fields stay empty.
Heartbeat sample(sysinfo::HostUsage& reader) {
    reader.refresh();
    Heartbeat h;
    h.cpu_percent = reader.cpu_percent();
    h.memory_percent = reader.memory_percent();
    return h;
}

}  // namespace

Result<void, AdminError> send_admin_message(AdminConnection& connection,
                                            const ServiceToAdminMessage& message) {
    auto text = serialise_admin_message(message);
    if (!text) return err(std::move(text).error());
    return connection.send_text(*text);
}

void run_admin_channel(AdminContext context, SharedFlag shutdown_flag, SharedFlag restart_flag) {
    sysinfo::HostUsage reader;
    // A shutdown set before the thread starts ends it without any connect attempt.
    if (is_set(shutdown_flag)) return;
    // Grows across consecutive failures and is reset only after a session is lost.
    std::uint64_t delay = 1;
    while (true) {
        auto connected = connect_admin(context);
        if (!connected) {
            log::escaped_line("[admin-ws] connect failed: " + connected.error().display());
            if (is_set(shutdown_flag) || !back_off(delay, shutdown_flag)) return;
            continue;
        }
        // Held in an optional so reset() destroys the connection before the back-off sleep instead
        // of keeping it open through the wait.
        std::optional<AdminConnection> held(std::move(*connected));
        AdminConnection& connection = *held;

        if (auto registered = send_admin_message(connection, build_register(context)); !registered) {
            // Waited out like a failed connect, the delay growing: a Register that cannot be written
            // fails the same way every time, and a server that drops every session at once would
            // otherwise be called again without a pause.
            log::escaped_line("[admin-ws] register failed: " + registered.error().display());
            held.reset();
            if (is_set(shutdown_flag) || !back_off(delay, shutdown_flag)) return;
            continue;
        }
        // The first reply, waited for at most the network wait: a silent server cannot hold the thread
        // away from its flags. A reply still on its way is read by the connected cycle.
        const auto reply_deadline = Clock::now() + kNetworkWait;
        while (Clock::now() < reply_deadline && !is_set(shutdown_flag) && !is_set(restart_flag)) {
            const Received r = connection.receive(milliseconds(250));
            // Only an empty read keeps the wait going; any other result ends it after one message,
            // a lost connection included, and leaves that to the connected cycle.
            if (r.kind == Received::Kind::Nothing) continue;
            if (r.kind == Received::Kind::Text) {
                const auto message = decode_admin_message(r.text);
                if (message && std::holds_alternative<RegistrationAck>(*message)) {
                    const auto& id = std::get<RegistrationAck>(*message).instance_id;
                    store_instance_id(context, id);
                    log::escaped_line("[admin-ws] re-registered as instance " + id);
                }
            }
            break;
        }

        // Measured from the end of registration, so the first heartbeat comes one interval later.
        auto last_heartbeat = Clock::now();
        bool lost = false;
        while (!lost) {
            // Checked at the top of each cycle; a cycle can take a one-second read plus a
            // one-second probe.
            if (is_set(shutdown_flag) || is_set(restart_flag)) {
                connection.close();
                return;
            }
            const Received r = connection.receive(milliseconds(1000));
            std::optional<AdminToServiceMessage> message;
            std::optional<UnreadablePush> unreadable;
            if (r.kind == Received::Kind::Text) {
                message = decode_admin_message(r.text);
                // A text is searched for an unreadable push only when it fails to decode.
                if (!message) unreadable = unreadable_config_update(r.text);
            }
            if (r.kind == Received::Kind::Lost) {
                lost = true;
            } else if (unreadable) {
                // Refused like any push the service cannot take, so the server is never left waiting.
                (void)send_admin_message(connection, refuse_unreadable_push(*unreadable));
            } else if (!message) {
                // For a non-text frame or a text that is neither a message nor a push, asks
                // whether the connection still stands; a false answer ends the session.
                lost = !connection.probe(milliseconds(1000));
            } else {
                std::visit(
                    Overloaded{
                        [&](const RegistrationAck& ack) {
                            store_instance_id(context, ack.instance_id);
                            log::escaped_line("[admin-ws] registration ack for instance " + ack.instance_id);
                        },
                        [&](const ConfigUpdate& update) {
                            // handle_config_update may set the restart flag; the ack is sent
                            // first, and the next cycle's flag check closes the connection.
                            const ConfigAck ack =
                                handle_config_update(context, *restart_flag, update.version, update.config);
                            (void)send_admin_message(connection, ack);
                        },
                        [&](const Restart&) {
                            log::escaped_line("[admin-ws] restart requested \xE2\x80\x94 restarting server");
                            set(restart_flag);
                        },
                        [&](const Drain&) {
                            log::escaped_line("[admin-ws] drain requested \xE2\x80\x94 shutting down");
                            set(shutdown_flag);
                        },
                    },
                    *message);
            }
            if (!lost) {
                const auto elapsed =
                    std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_heartbeat);
                // Elapsed time is cut to whole seconds, so with an interval of 1 a heartbeat goes
                // out once a full second has passed; an interval of 0 sends one every cycle.
                if (static_cast<std::uint64_t>(elapsed.count()) >= context.heartbeat_interval_secs) {
                    if (send_admin_message(connection, sample(reader))) {
                        last_heartbeat = Clock::now();
                    } else {
                        // A heartbeat that cannot be sent counts as a lost connection.
                        lost = true;
                    }
                }
            }
        }
        // Connection lost: the first wait after a lost connection is always one second.
        held.reset();
        if (is_set(shutdown_flag)) return;
        // After a lost session, the wait is always 1 s and the next failure waits 2 s.
        delay = 1;
        if (!back_off(delay, shutdown_flag)) return;
    }
}

thread::Thread spawn_admin_thread(AdminContext context, SharedFlag shutdown_flag, SharedFlag restart_flag,
                                  ConfigUpdateSender sender) {
    // Stored before the context is moved into the thread, so the thread owns the sender.
    context.config_update_tx = std::move(sender);
    // The lambda is mutable so it can move its captured context and flags into run_admin_channel.
    auto started = thread::start_thread("admin-ws", [ctx = std::move(context), s = std::move(shutdown_flag),
                                                     r = std::move(restart_flag)]() mutable {
        run_admin_channel(std::move(ctx), std::move(s), std::move(r));
    });
    if (!started) {
        log::line("failed to spawn admin-ws thread");
        std::abort();
    }
    return std::move(started).value();
}

thread::Thread spawn_admin_thread(AdminContext context, SharedFlag shutdown_flag, SharedFlag restart_flag,
                                  conf::ConfigUpdateSender sender) {
    // Wraps the channel sender as a callable; send's result is ignored, so a message for a
    // receiver that is gone is dropped.
    return spawn_admin_thread(
        std::move(context), std::move(shutdown_flag), std::move(restart_flag),
        [tx = std::move(sender)](conf::ConfigReload reload) mutable { (void)tx.send(std::move(reload)); });
}

}  // namespace pelvaro::admin
