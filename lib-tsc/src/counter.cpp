/*
 * Reads the counter frequency once per process, checks it against the accepted range and publishes
 * it in an atomic that the inline counter_frequency() reads without locking. A mutex makes the
 * one-time initialisation and the test hook take turns. The hook replaces the register value and
 * clears the published frequency, so the next read initialises again. The conversions widen to 128
 * bits, so a product can be compared with the 64-bit limit instead of wrapping.
 */
#include "pelvaro/tsc/counter.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>

#include "pelvaro/log/line.hpp"

namespace pelvaro::tsc {

namespace {

// Wide enough for any 64-bit value times a 64-bit factor, so the products below cannot wrap.
__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::mutex g_init_mutex;
std::optional<std::uint64_t> g_injected_frequency;  // guarded by g_init_mutex

// std::to_string has no 128-bit overload. The do-while still emits "0" for zero.
std::string u128_to_string(u128 v) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return digits;
}

}  // namespace

std::uint64_t read_counter_frequency_register() noexcept {
#if defined(__aarch64__)
    std::uint64_t v;
    asm volatile("mrs %0, cntfrq_el0" : "=r"(v));
    return v;
#else
    return 1'000'000'000;
#endif
}

Result<std::uint64_t, std::string> check_counter_frequency(std::uint64_t hz) {
    if (hz >= kMinCounterFrequency && hz <= kMaxCounterFrequency) return hz;
    return err("lib-tsc: counter frequency " + std::to_string(hz) +
               " Hz is implausible; refusing to run on an unusable clock source");
}

namespace detail {

std::atomic<std::uint64_t> g_counter_frequency{0};

std::uint64_t init_counter_frequency() {
    // Checking again under the lock makes a caller that waited return the stored value instead of
    // initialising twice.
    std::lock_guard lock(g_init_mutex);
    // Another caller may have finished while this one waited.
    if (const std::uint64_t hz = g_counter_frequency.load(std::memory_order_acquire); hz != 0) return hz;
    // value_or's argument is evaluated first, so the register is read even when a frequency is
    // injected.
    const std::uint64_t raw = g_injected_frequency.value_or(read_counter_frequency_register());
    auto checked = check_counter_frequency(raw);
    if (!checked) {
        // Every tick, keepalive and snapshot id derives from this value: running on is worse
        // than stopping.
        log::line(checked.error());
        // _Exit skips destructors and atexit handlers, so nothing runs with the unusable
        // frequency.
        std::_Exit(EXIT_FAILURE);
    }
    // The release store pairs with the acquire load in counter_frequency().
    g_counter_frequency.store(*checked, std::memory_order_release);
    return *checked;
}

}  // namespace detail

// Truncates: 19,200,000 ticks at 19,200,000 Hz is 1,000,000 µs. A zero hz and a result past 64
// bits both give the maximum.
std::uint64_t ticks_to_micros(std::uint64_t ticks, std::uint64_t hz) noexcept {
    if (hz == 0) return kU64Max;
    const u128 us = static_cast<u128>(ticks) * 1'000'000u / hz;
    return us > kU64Max ? kU64Max : static_cast<std::uint64_t>(us);
}

Result<std::uint64_t, std::string> micros_to_ticks(std::uint64_t micros, std::uint64_t hz) {
    // 5,000 µs at 62,500,000 Hz gives 62 whole ticks per µs, so 310,000 ticks, not 312,500.
    const u128 ticks = static_cast<u128>(micros) * ticks_per_micro(hz);
    if (ticks > kU64Max) {
        return err("tick interval of " + std::to_string(micros) + " µs is " + u128_to_string(ticks) +
                   " counter ticks at " + std::to_string(hz) + " Hz, beyond the 64-bit counter range");
    }
    return static_cast<std::uint64_t>(ticks);
}

void inject_counter_frequency_for_tests(std::optional<std::uint64_t> hz) {
    std::lock_guard lock(g_init_mutex);
    g_injected_frequency = hz;
    // Zero makes the next counter_frequency() go back through init_counter_frequency().
    detail::g_counter_frequency.store(0, std::memory_order_release);
}

}  // namespace pelvaro::tsc
