/*
 * Tests the frequency check at both ends of its range, the one-time initialisation with injected
 * frequencies, the microsecond-to-tick conversion and its refusal on overflow. It also checks that
 * the real counter advances at the rate it declares. Injection changes process-wide state, so
 * tests that inject either restore the register with nullopt or run inside a death-test child.
 */
#include "pelvaro/tsc/counter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

namespace pelvaro::tsc {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Must match check_counter_frequency's message character for character, since the tests compare
// whole strings.
std::string refusal(std::uint64_t hz) {
    return "lib-tsc: counter frequency " + std::to_string(hz) +
           " Hz is implausible; refusing to run on an unusable clock source";
}

TEST(CounterFrequency, PlausibleRange) {
    struct Case {
        std::uint64_t hz;
        bool accepted;
    };
    // Each range end is tested with its neighbour just outside it, plus 0 and the largest 64-bit
    // value.
    const Case cases[] = {
        {0, false},
        {999'999, false},
        {1'000'000, true},
        {19'200'000, true},
        {1'000'000'000, true},
        {100'000'000'000, true},
        {100'000'000'001, false},
        {kMax, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        auto r = check_counter_frequency(c.hz);
        ASSERT_EQ(r.ok(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(*r, c.hz);
        } else {
            EXPECT_EQ(r.error(), refusal(c.hz));
        }
    }
}

// The one-time initialisation stops the process on an implausible frequency and serves an
// accepted one unchanged.
TEST(CounterFrequencyDeathTest, InitialisationRefusesImplausibleFrequency) {
    // This style runs each death statement in a freshly started process, so the injection and
    // initialisation happen from scratch in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::uint64_t hz;
        bool accepted;
    };
    const Case cases[] = {
        {0, false}, {999'999, false}, {100'000'000'001, false}, {1'000'000, true}, {100'000'000'000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        // The first counter_frequency() runs the initialisation and the second reads the stored
        // value. A wrong value from either exits with 3, so status 0 proves both are right.
        auto run = [&] {
            inject_counter_frequency_for_tests(c.hz);
            const std::uint64_t got = counter_frequency();
            std::_Exit(got == c.hz && counter_frequency() == c.hz ? 0 : 3);
        };
        if (c.accepted) {
            EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
        } else {
            // Standard error must hold exactly the refusal line and its newline, nothing else.
            EXPECT_EXIT(run(), ::testing::ExitedWithCode(EXIT_FAILURE), "^" + refusal(c.hz) + "\n$");
        }
    }
}

TEST(CounterFrequency, InjectionAndRestore) {
    inject_counter_frequency_for_tests(19'200'000);
    EXPECT_EQ(counter_frequency(), 19'200'000u);
    inject_counter_frequency_for_tests(std::nullopt);
    // After restoring, the frequency is the raw register value, which holds only where that value
    // lies in the accepted range.
    EXPECT_EQ(counter_frequency(), read_counter_frequency_register());
}

TEST(CounterConversion, MicrosToTicksInWholeTicksPerMicrosecond) {
    struct Case {
        std::uint64_t micros;
        std::uint64_t hz;
        std::uint64_t ticks;
    };
    // 1,500,000 Hz and 999,999 Hz both give one tick per µs (hz / 1,000,000 is 1 and 0).
    // 18,446,744,073,709,551 × 1,000 is 385 below the 64-bit maximum, and the maximum at 1 MHz
    // stays itself.
    const Case cases[] = {
        {5'000, 1'000'000'000, 5'000'000},
        {5'000, 24'000'000, 120'000},
        {5'000, 62'500'000, 310'000},  // whole MHz first: 62 ticks per microsecond
        {5'000, 19'200'000, 95'000},   // 19 ticks per microsecond
        {5'000, 1'500'000, 5'000},
        {5'000, 1'000'000, 5'000},
        {5'000, 999'999, 5'000},  // below 1 MHz: still one tick per microsecond
        {1, 1'000'000, 1},
        {0, 100'000'000'000, 0},
        {18'446'744'073'709'551, 1'000'000'000, 18'446'744'073'709'551'000u},  // largest that fits at 1 GHz
        {kMax, 1'000'000, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.micros) + " us @ " + std::to_string(c.hz));
        auto r = micros_to_ticks(c.micros, c.hz);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, c.ticks);
    }
}

TEST(CounterConversion, MicrosToTicksRefusesOverflow) {
    struct Case {
        std::uint64_t micros;
        std::uint64_t hz;
        const char* message;
    };
    // One more µs at 1 GHz passes the maximum by 385 ticks. The second message shows the full
    // 25-digit product.
    const Case cases[] = {
        {18'446'744'073'709'552, 1'000'000'000,
         "tick interval of 18446744073709552 µs is 18446744073709552000 counter ticks at 1000000000 Hz, "
         "beyond the 64-bit counter range"},
        {kMax, 100'000'000'000,
         "tick interval of 18446744073709551615 µs is 1844674407370955161500000 counter ticks at "
         "100000000000 Hz, beyond the 64-bit counter range"},
    };
    for (const Case& c : cases) {
        auto r = micros_to_ticks(c.micros, c.hz);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
}

// The counter advances at the frequency it declares.
TEST(CounterNow, AdvancesAtDeclaredFrequency) {
    // Drops any injection left by earlier tests, so the counter is compared with the frequency it
    // really declares.
    inject_counter_frequency_for_tests(std::nullopt);
    const std::uint64_t hz = counter_frequency();
    const auto wall0 = std::chrono::steady_clock::now();
    const std::uint64_t t0 = counter_now();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t t1 = counter_now();
    const auto wall_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - wall0)
            .count();
    ASSERT_GE(t1, t0);
    // Even at 100 GHz, 50 ms is 5×10⁹ ticks, and times 1,000,000 that is far below 2⁶⁴. The
    // division floors.
    const std::uint64_t counted_us = (t1 - t0) * 1'000'000 / hz;  // 50 ms of ticks: no overflow
    // The sleep lasts at least 50 ms, and the steady-clock span encloses both counter reads, plus
    // 1 ms of slack.
    EXPECT_GE(counted_us, 50'000u);
    EXPECT_LE(counted_us, static_cast<std::uint64_t>(wall_us) + 1'000);
}

}  // namespace
}  // namespace pelvaro::tsc
