#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pelvaro/admin/admin.hpp"

namespace pelvaro::admin {

void run_admin_channel(AdminContext context, SharedFlag shutdown_flag, SharedFlag restart_flag);

std::thread spawn_admin_thread(AdminContext context, SharedFlag shutdown_flag, SharedFlag restart_flag,
                               ConfigUpdateSender sender) {
    context.config_update_tx = std::move(sender);
    try {
        return std::thread([ctx = std::move(context), s = std::move(shutdown_flag),
                            r = std::move(restart_flag)]() mutable {
            pthread_setname_np(pthread_self(), "admin-ws");
            run_admin_channel(std::move(ctx), std::move(s), std::move(r));
        });
    } catch (const std::system_error&) {
        std::fputs("failed to spawn admin-ws thread\n", stderr);
        std::abort();
    }
}

void run_admin_channel(AdminContext context, SharedFlag shutdown_flag, SharedFlag restart_flag) {
    (void)context;
    while (!shutdown_flag->load(std::memory_order_relaxed) && !restart_flag->load(std::memory_order_relaxed)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

}  // namespace pelvaro::admin
