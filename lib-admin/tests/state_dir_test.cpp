#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "pelvaro/admin/admin.hpp"
#include "pelvaro/admin/audit.hpp"
#include "temp_dir.hpp"

namespace pelvaro::admin {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class ScopedHome {
public:
    explicit ScopedHome(const char* value) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        if (value == nullptr) {
            unsetenv("HOME");
        } else {
            setenv("HOME", value, 1);
        }
    }
    ~ScopedHome() {
        if (old_) {
            setenv("HOME", old_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> old_;
};

TEST(StateDir, ResolvesFromGivenDirectoryHomeOrWorkingDirectory) {
    struct Case {
        const char* home;
        std::optional<std::filesystem::path> given;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"/home/op", std::nullopt, "/home/op/.pelvaro"},
        {"/home/op/", std::nullopt, "/home/op/.pelvaro"},
        {nullptr, std::nullopt, ".pelvaro"},
        {"", std::nullopt, ".pelvaro"},
        {"/home/\xFF\xFE", std::nullopt, ".pelvaro"},
        {"/home/op", std::filesystem::path("/var/x/"), "/var/x/"},
    };
    for (const auto& c : cases) {
        ScopedHome home(c.home);
        EXPECT_EQ(resolve_state_dir(c.given), c.expected) << (c.home ? c.home : "(unset)");
    }
}

TEST(AuditLog, RecordBytesAreCompactWithSortedChangesAndOneLineFeed) {
    TempDir tmp;
    const auto dir = tmp.path() / "a" / "b";  // created on the first record
    append_session_log(dir, false, json::parse(R"({"z":1,"a":{"y":"x\"q","b":null},"m":[2.5,true]})"));
    append_session_log(dir, true, json("text"));
    // Time stamps are milliseconds now; the rest is byte for byte.
    std::string log = read_file(dir / "session.log.jsonl");
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (std::size_t at = 0; (at = log.find("\"ts_ms\":", at)) != std::string::npos;) {
        at += 8;
        const std::size_t end = log.find(',', at);
        const long long ts = std::stoll(log.substr(at, end - at));
        EXPECT_LE(now_ms - ts, 60000);
        EXPECT_GE(now_ms, ts);
        log.replace(at, end - at, "T");
    }
    EXPECT_EQ(log,
              R"({"ts_ms":T,"source":"startup","version":1,"changes":{"a":{"b":null,"y":"x\"q"},"m":[2.5,true],"z":1}})"
              "\n"
              R"({"ts_ms":T,"source":"admin","version":2,"changes":"text"})"
              "\n");
}

TEST(AuditLog, NumbersFromTheLastWholeRecord) {
    const std::string big(10000, 'x');  // a record far longer than one read of the tail
    struct Case {
        std::string existing;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"", 1},
        {"{\"version\":41}\n", 42},
        {"{\"version\":41}", 42},
        {"{\"version\":41}\r\n", 42},
        {"{\"version\":41}\n\n  \t\n", 42},
        {"{\"version\":3}\n{\"version\":41}\n", 42},
        {"{\"version\":-1}\n", 1},
        {"{\"version\":2.5}\n", 1},
        {"{\"version\":\"7\"}\n", 1},
        {"{\"other\":7}\n", 1},
        {"[41]\n", 1},
        {"{\"version\":18446744073709551616}\n", 1},
        {"{\"version\":41}\nnot json\n", 1},
        {"{\"version\":41,\"changes\":\"" + big + "\"}\n", 42},
        {"{\"version\":7}\n{\"version\":41,\"changes\":\"" + big + "\"}\n\n", 42},
        {"{\"version\":41,\"changes\":\"" + big + "\"}\n{\"ts_ms\":1,\"sou", 42},  // torn by a crash
        {"{\"version\":41}\n{\"version\":42", 42},
        {"{\"version\":41,\"s\":\"\xFF\"}\n", 42},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        write_file(tmp.path() / "session.log.jsonl", c.existing);
        EXPECT_EQ(next_audit_version(tmp.path() / "session.log.jsonl"), c.expected) << c.existing.substr(0, 60);
        append_session_log(tmp.path(), false, json::object());
        const std::string log = read_file(tmp.path() / "session.log.jsonl");
        const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
        EXPECT_EQ(json::parse(last)["version"], c.expected) << c.existing.substr(0, 60);
        EXPECT_EQ(log.compare(0, c.existing.size(), c.existing), 0);  // earlier bytes untouched
    }
}

TEST(AuditLog, ConcurrentAppendsGetDistinctVersions) {
    TempDir tmp;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) append_session_log(tmp.path(), t % 2 == 0, json::object());
        });
    }
    for (auto& t : threads) t.join();
    std::istringstream lines(read_file(tmp.path() / "session.log.jsonl"));
    std::set<std::uint64_t> versions;
    for (std::string line; std::getline(lines, line);) versions.insert(json::parse(line)["version"].get<std::uint64_t>());
    ASSERT_EQ(versions.size(), 100u);
    EXPECT_EQ(*versions.begin(), 1u);
    EXPECT_EQ(*versions.rbegin(), 100u);
}

TEST(AuditLog, NeverRecordsAPassword) {
    struct Case {
        const char* changes;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"broker":[{"name":"b","password":"s3cret","username":"u"},{"name":"c","password":null}]})",
         R"({"broker":[{"name":"b","password":"***","username":"u"},{"name":"c","password":null}]})"},
        {R"([null,null,[["b","h",1883,"u","s3cret"],["c","h",1883,"u",null],["d","h"]],[],null,null,null])",
         R"([null,null,[["b","h",1883,"u","***"],["c","h",1883,"u",null],["d","h"]],[],null,null,null])"},
        {R"({"broker":[["b","h",1883,"u","s3cret",1,30]]})", R"({"broker":[["b","h",1883,"u","***",1,30]]})"},
        {R"("s3cret")", R"("s3cret")"},
    };
    for (const bool is_admin : {false, true}) {
        for (const auto& c : cases) {
            TempDir tmp;
            append_session_log(tmp.path(), is_admin, json::parse(c.changes));
            const auto record = json::parse(read_file(tmp.path() / "session.log.jsonl"));
            EXPECT_EQ(record["changes"], json::parse(c.expected)) << c.changes;
        }
    }
}

TEST(AuditLog, FailuresWriteNothingAndReportNothing) {
    TempDir tmp;
    std::filesystem::create_directory(tmp.path() / "session.log.jsonl");  // a directory in the file's place
    append_session_log(tmp.path(), false, json::object());
    EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "session.log.jsonl"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "session.log.jsonl"));

    // A value that cannot be written as JSON (invalid UTF-8) gives no record, not a broken line.
    append_session_log(tmp.path() / "d", false, json("\xFF"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "d" / "session.log.jsonl"));
}

}  // namespace
}  // namespace pelvaro::admin
