/*
 * Checks UniqueFd's ownership through moves and release: the descriptor stays open while any owner
 * holds it, closes once the last owner goes, and close() reports close's own result.
 */
#include "pelvaro/fd/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

namespace pelvaro::fd {
namespace {

// F_GETFD fails with -1 on a descriptor that is not open, so this asks whether fd is open without
// changing it.
bool open_fd(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceWhoeverOwnsItLast) {
    int raw = -1;
    {
        UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw = a.get();
        ASSERT_GE(raw, 0);
        UniqueFd b(std::move(a));
        EXPECT_EQ(a.get(), -1);
        EXPECT_EQ(b.get(), raw);
        UniqueFd c;
        c = std::move(b);
        EXPECT_TRUE(open_fd(raw));
    }
    EXPECT_FALSE(open_fd(raw));
}

TEST(UniqueFd, ReleaseKeepsItOpenAndCloseReportsErrors) {
    UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int raw = a.release();
    EXPECT_EQ(a.get(), -1);
    EXPECT_TRUE(open_fd(raw));
    UniqueFd b(raw);
    EXPECT_EQ(b.close(), 0);
    EXPECT_FALSE(open_fd(raw));
    EXPECT_EQ(b.close(), EBADF);  // nothing owned any more
}

}  // namespace
}  // namespace pelvaro::fd
