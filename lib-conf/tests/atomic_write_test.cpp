/*
 * Tests the atomic file writer and the AdminError text forms: how the temporary path is named,
 * which step a failed write reports, that a bare file name lands in the working directory with no
 * temporary file left, and the display and debug strings of each error kind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pelvaro/conf/admin_error.hpp"
#include "scoped_env.hpp"

namespace pelvaro::conf {
namespace {

TEST(AtomicWrite, TemporaryPathReplacesTheExtension) {
    // The cases show the rule: the last extension of the final path component becomes tmp, and a
    // name with none gets .tmp appended; a leading dot as in .pelvaro is not an extension, and a
    // dot in a directory such as y.d is not looked at, so a.b.c gives a.b.tmp.
    const std::pair<const char*, const char*> cases[] = {
        {"pelvaro.toml", "pelvaro.tmp"}, {"instance_id", "instance_id.tmp"}, {"a.b.c", "a.b.tmp"},
        {".pelvaro", ".pelvaro.tmp"},    {"/x/y.d/conf", "/x/y.d/conf.tmp"},
    };
    for (const auto& [path, temp] : cases) EXPECT_EQ(atomic_temp_path(path).string(), temp) << path;
}

TEST(AtomicWrite, ReportsEachFailingStep) {
    testing::TempDir dir;
    // A regular file used as the parent makes creating blocker/sub fail; only the message prefix
    // is compared, since the system reason after the colon varies.
    const auto blocker = dir.write("file", "x");
    auto no_dir = write_file_atomic(blocker / "sub" / "a.toml", std::string_view("data"));
    ASSERT_FALSE(no_dir.ok());
    EXPECT_EQ(no_dir.error().display().rfind(
                  "persistence error: failed to create directory " + (blocker / "sub").string() + ": ", 0),
              0U)
        << no_dir.error().display();

    // A directory where the file should be: the rename fails and the temporary file is gone.
    std::filesystem::create_directory(dir.path() / "target.toml");
    // The child file keeps target.toml a non-empty directory, so the final rename onto it cannot
    // succeed.
    dir.write("target.toml/keep", "x");
    auto no_rename = write_file_atomic(dir.path() / "target.toml", std::string_view("data"));
    ASSERT_FALSE(no_rename.ok());
    EXPECT_NE(no_rename.error().message.find("failed to rename "), std::string::npos);
    EXPECT_NE(no_rename.error().message.find(" \u2192 "), std::string::npos);
    // By the extension rule the temporary for target.toml is target.tmp, so this checks that it
    // was removed after the failed rename.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "target.tmp"));
}

TEST(AtomicWrite, BareFileNameWritesInTheWorkingDirectory) {
    testing::TempDir dir;
    testing::ScopedEnv env;  // restores the working directory
    std::filesystem::current_path(dir.path());
    ASSERT_TRUE(write_file_atomic("instance_id", std::string_view("abc")).ok());
    // Three bytes is the length of abc, so the whole payload reached the final name.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "instance_id"), 3U);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "instance_id.tmp"));
}

TEST(AdminErrorText, DisplayAndDebugForms) {
    EXPECT_EQ(AdminError::crypto("bad key").display(), "crypto error: bad key");
    EXPECT_EQ(AdminError::network("refused").display(), "network error: refused");
    EXPECT_EQ(AdminError::protocol("x").display(), "protocol error: x");
    EXPECT_EQ(AdminError::persistence("y").display(), "persistence error: y");
    // The debug form wraps the message in the kind name and quotes it, escaping the embedded quote
    // with a backslash.
    EXPECT_EQ(AdminError::network("a\"b").debug(), "Network(\"a\\\"b\")");
}

}  // namespace
}  // namespace pelvaro::conf
