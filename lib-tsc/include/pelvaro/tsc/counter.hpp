// The counter clock: a fixed-rate 64-bit counter shared by all CPUs, read without a system call.
// AArch64 reads the generic timer's virtual counter; other processors use CLOCK_MONOTONIC in
// nanoseconds (frequency 1 GHz), which the vDSO serves without entering the kernel.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "pelvaro/result.hpp"

#if !defined(__aarch64__)
#include <time.h>
#endif

namespace pelvaro::tsc {

// Frequencies accepted from the counter, both ends included.
inline constexpr std::uint64_t kMinCounterFrequency = 1'000'000;
inline constexpr std::uint64_t kMaxCounterFrequency = 100'000'000'000;

// The frequency the hardware reports (CNTFRQ_EL0, or 1 GHz for the monotonic stand-in), unchecked.
std::uint64_t read_counter_frequency_register() noexcept;

// Ok(hz) when hz lies within the accepted range, else the refusal message.
Result<std::uint64_t, std::string> check_counter_frequency(std::uint64_t hz);

namespace detail {
// 0 until the one-time initialisation has stored a checked frequency.
extern std::atomic<std::uint64_t> g_counter_frequency;
std::uint64_t init_counter_frequency();
}  // namespace detail

// Counter frequency in Hz, read and checked once per process. An implausible frequency writes
// the refusal message to standard error and ends the process with a failure status.
inline std::uint64_t counter_frequency() {
    const std::uint64_t hz = detail::g_counter_frequency.load(std::memory_order_acquire);
    return hz != 0 ? hz : detail::init_counter_frequency();
}

// Current counter value in ticks.
inline std::uint64_t counter_now() noexcept {
#if defined(__aarch64__)
    std::uint64_t v;
    asm volatile("mrs %0, cntvct_el0" : "=r"(v));
    return v;
#else
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
#endif
}

// Hint to the CPU that the caller is spinning.
inline void spin_hint() noexcept {
#if defined(__aarch64__)
    asm volatile("isb" ::: "memory");
#elif defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// Whole counter ticks per microsecond, at least 1: frequencies below 2 MHz count one tick per
// microsecond.
constexpr std::uint64_t ticks_per_micro(std::uint64_t hz) noexcept {
    return hz / 1'000'000 > 0 ? hz / 1'000'000 : 1;
}

// A length in microseconds as counter ticks: ticks_per_micro(hz) × micros. Every tick length of the
// service (snapshot ids, the consumer's flush) comes from here, so they agree to the tick even on
// counters that are not a whole number of MHz. A length that does not fit in 64-bit ticks is refused
// with a message instead of wrapping.
Result<std::uint64_t, std::string> micros_to_ticks(std::uint64_t micros, std::uint64_t hz);

// Test support: the next counter_frequency() call re-runs the one-time initialisation with `hz`
// in place of the hardware register (nullopt: the register again). Not safe while other threads
// read the frequency.
void inject_counter_frequency_for_tests(std::optional<std::uint64_t> hz);

}  // namespace pelvaro::tsc
