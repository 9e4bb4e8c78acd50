/*
 * Checks that start_thread applies the default or the given stack size and the cut-down name, that
 * an owner's destructor joins its thread, that bodies which can only be moved are accepted, and
 * that a refused stack size comes back as its errno value.
 */
#include "pelvaro/thread/thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace pelvaro::thread {
namespace {

struct Seen {
    std::size_t stack = 0;
    std::string name;
};

// Runs on the thread under test, reading its stack size and name from inside.
Seen inspect_self() {
    Seen s;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
        ::pthread_attr_getstacksize(&attr, &s.stack);
        ::pthread_attr_destroy(&attr);
    }
    // 16 bytes hold the 15 name bytes Linux keeps plus the terminating NUL.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    s.name = name;
    return s;
}

TEST(Thread, StackSizeAndName) {
    struct Case {
        std::string name;
        std::optional<std::size_t> stack;  // none: the default
        std::size_t expected_stack;
        std::string expected_name;
    };
    // The 22-byte "arena-lane-12-consumer" keeps its first 15 bytes, "arena-lane-12-c".
    const Case cases[] = {
        {"metrics-server", std::nullopt, std::size_t{2} << 20, "metrics-server"},
        {"arena-lane-12-consumer", std::nullopt, std::size_t{2} << 20, "arena-lane-12-c"},
        {"small", std::size_t{256} << 10, std::size_t{256} << 10, "small"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        auto body = [&seen] { seen = inspect_self(); };
        auto t = c.stack ? start_thread(c.name, body, *c.stack) : start_thread(c.name, body);
        ASSERT_TRUE(t.ok());
        // Joining before the checks makes the thread's write to `seen` visible here.
        t->join();
        EXPECT_FALSE(t->joinable());
        EXPECT_EQ(seen.stack, c.expected_stack);
        EXPECT_EQ(seen.name, c.expected_name);
    }
}

TEST(Thread, OwnerJoinsAndMoveOnlyBodies) {
    std::atomic<int> ran{0};
    {
        auto token = std::make_unique<int>(7);  // a body that can only be moved
        auto t = start_thread("owner", [&ran, token = std::move(token)] { ran += *token; });
        ASSERT_TRUE(t.ok());
        // Moving the Thread out of the Result leaves the Result's copy without a handle, so only
        // `moved` joins.
        Thread moved = std::move(t).value();
        EXPECT_TRUE(moved.joinable());
    }  // joined here
    EXPECT_EQ(ran.load(), 7);
}

TEST(Thread, RefusedStackReportsTheError) {
    auto t = start_thread(
        "tiny", [] {}, 1);  // below PTHREAD_STACK_MIN
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), EINVAL);
}

}  // namespace
}  // namespace pelvaro::thread
