/*
 * Refreshes system, process and network figures on each call and copies them into the pelvaro_*
 * gauges, so each scrape sees current values. ScrapeSampler::collect builds its system and network
 * readers from the configured roots on first use and keeps them for later calls. Each reader is
 * guarded by its own mutex, so concurrent collects take turns per reader. collect_process_metrics
 * runs one shared sampler for the current process.
 */
#include "pelvaro/prometheus/sampling.hpp"

#include <unistd.h>

#include <string>

#include "pelvaro/prometheus/metrics.hpp"

namespace pelvaro::prom {

void ScrapeSampler::collect(int pid) {
    {
        std::lock_guard lock(system_mutex_);
        // Created on the first call only and reused afterwards, so later refreshes can be compared
        // with earlier ones.
        if (!system_) system_.emplace(roots_);
        system_->refresh_memory();
        system_->refresh_cpu();
        const int pids[] = {pid};
        system_->refresh_processes(pids);

        const auto total = system_->total_memory();
        const auto available = system_->available_memory();
        SYSTEM_MEMORY_TOTAL_BYTES.set(static_cast<double>(total));
        // Clamped at zero, since an available figure above total would make the unsigned
        // subtraction wrap; 2048000 total and 512000 available give 1536000.
        SYSTEM_MEMORY_USED_BYTES.set(static_cast<double>(total >= available ? total - available : 0));
        SYSTEM_MEMORY_AVAILABLE_BYTES.set(static_cast<double>(available));

        const auto& cpus = system_->cpus();
        SYSTEM_CPU_CORES.set(static_cast<double>(cpus.size()));
        for (std::size_t i = 0; i < cpus.size(); ++i) {
            SYSTEM_CPU_USAGE_PERCENT.set(std::to_string(i), static_cast<double>(cpus[i].usage));
        }
        // An unknown pid leaves the three process gauges untouched, so they keep their last
        // values.
        if (const auto* p = system_->process(pid)) {
            PROCESS_MEMORY_RSS_BYTES.set(static_cast<double>(p->rss_bytes));
            PROCESS_MEMORY_VIRTUAL_BYTES.set(static_cast<double>(p->virtual_bytes));
            PROCESS_CPU_USAGE_PERCENT.set(static_cast<double>(p->cpu_usage));
        }
    }
    // Taken only after the system lock's scope has ended, so the two locks are never held
    // together.
    std::lock_guard lock(network_mutex_);
    if (!network_) network_.emplace(roots_);
    network_->refresh();
    // Only interfaces the reader still reports are written; a vanished interface keeps its last
    // gauge values.
    for (const auto& iface : network_->interfaces()) {
        NETWORK_RECEIVED_BYTES_TOTAL.set(iface.name, static_cast<double>(iface.delta(sysinfo::RX_BYTES)));
        NETWORK_TRANSMITTED_BYTES_TOTAL.set(iface.name, static_cast<double>(iface.delta(sysinfo::TX_BYTES)));
        NETWORK_PACKETS_RECEIVED_TOTAL.set(iface.name, static_cast<double>(iface.delta(sysinfo::RX_PACKETS)));
        NETWORK_PACKETS_TRANSMITTED_TOTAL.set(iface.name,
                                              static_cast<double>(iface.delta(sysinfo::TX_PACKETS)));
        NETWORK_ERRORS_RECEIVED_TOTAL.set(iface.name, static_cast<double>(iface.delta(sysinfo::RX_ERRORS)));
        NETWORK_ERRORS_TRANSMITTED_TOTAL.set(iface.name,
                                             static_cast<double>(iface.delta(sysinfo::TX_ERRORS)));
    }
}

void collect_process_metrics() {
    // A function-local static is created on the first call and shared by every caller; its mutexes
    // serialise concurrent scrapes.
    static ScrapeSampler sampler;
    sampler.collect(static_cast<int>(getpid()));
}

}  // namespace pelvaro::prom
