/*
 * Tests the log writers by pointing them at a pipe, passed as fd or swapped in for standard error,
 * and comparing what a reader thread collected. It checks exact output for plain, formatted,
 * escaped and block writes, and that control bytes and malformed UTF-8 never arrive raw. It also
 * checks that errno survives a failed write, and that lines from four threads arrive whole and in
 * each thread's order.
 */
#include "pelvaro/log/line.hpp"

#include "pelvaro/utf8/utf8.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace pelvaro::log {
namespace {

// A pipe whose bytes a reader thread collects, so writers never block on a full pipe.
class Capture {
  public:
    Capture() {
        EXPECT_EQ(::pipe(fds_), 0);
        // The reader starts before any write, so a writer never blocks on a full pipe; its loop
        // ends when read returns 0, once every write end is closed.
        reader_ = std::thread([this] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
        });
    }
    ~Capture() {
        // Finishing here closes the write end and joins the reader; a std::thread destroyed while
        // joinable ends the program.
        if (fds_[1] >= 0) finish();
        ::close(fds_[0]);
    }
    int fd() const { return fds_[1]; }
    // Closes the write end and returns all that was written.
    const std::string& finish() {
        ::close(fds_[1]);
        // -1 tells the destructor that finish already ran.
        fds_[1] = -1;
        // text_ is written by the reader until end of file, so it is read only after join.
        reader_.join();
        return text_;
    }

  private:
    int fds_[2] = {-1, -1};
    std::thread reader_;
    std::string text_;
};

// Runs `write` with standard error sent into a pipe, and returns what reached it.
std::string on_stderr(const std::function<void()>& write) {
    Capture cap;
    // saved keeps the real standard error so it can be put back afterwards.
    const int saved = ::dup(2);
    ::dup2(cap.fd(), 2);
    // While write runs, both descriptor 2 and cap.fd() refer to the pipe.
    write();
    ::dup2(saved, 2);
    ::close(saved);
    // finish sees end of file only because the dup2 above has already dropped descriptor 2's
    // reference to the pipe.
    return cap.finish();
}

TEST(LogLine, WritesWholeLines) {
    const std::string long_text(3000, 'x');  // past the stack buffer of the formatting writer
    const struct {
        const char* what;
        std::function<void()> write;
        std::string out;
    } cases[] = {
        {"line adds the line end", [] { line("Lane 1 [a] added"); }, "Lane 1 [a] added\n"},
        {"empty line", [] { line(""); }, "\n"},
        {"formatted", [] { linef("[lane=%u ns=%s] %s %.1f", 3u, "plant", "held", 1.25); },
         "[lane=3 ns=plant] held 1.2\n"},
        {"formatted past the buffer", [&] { linef("%s!", long_text.c_str()); }, long_text + "!\n"},
        {"escaped control characters", [] { escaped_line("ns=a\nb\x1b[2J"); }, "ns=a\\u{a}b\\u{1b}[2J\n"},
        {"escaped keeps UTF-8 text", [] { escaped_line("🟢 RECOVERED — ok"); },
         "🟢 RECOVERED — ok\n"},
        {"block as given", [] { lines("one\ntwo\n"); }, "one\ntwo\n"},
        {"empty block writes nothing", [] { lines(""); }, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(on_stderr(c.write), c.out) << c.what;
}

// What reached the fd holds no control byte but line ends, no C1 control and no malformed UTF-8.
::testing::AssertionResult terminal_safe(const std::string& out) {
    // Looks for raw C0 bytes other than '\n', DEL, and C1 controls in their UTF-8 form, 0xC2
    // followed by 0x80 to 0x9F.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F ||
            (c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0))
            return ::testing::AssertionFailure()
                   << "raw byte 0x" << std::hex << int(c) << " at " << std::dec << i;
    }
    // Bytes the loop allows can still be malformed UTF-8, which valid catches.
    if (!utf8::valid(out)) return ::testing::AssertionFailure() << "malformed UTF-8";
    return ::testing::AssertionSuccess();
}

// Outside text in every writer, however the caller quoted it: nothing raw reaches the fd, our own text and
// text a caller already escaped arrive unchanged.
TEST(LogLine, EscapesWhatComesFromOutside) {
    const std::string hostile = "G\x1b[31mX/E\x1b[2J\x1b]0;x\x07";
    const std::string shown = "G\\u{1b}[31mX/E\\u{1b}[2J\\u{1b}]0;x\\u{7}";
    const struct {
        const char* what;
        std::function<void()> write;
        std::string out;
    } cases[] = {
        {"line: ESC, OSC and BEL", [&] { line("[MQTT] requested rebirth for " + hostile); },
         "[MQTT] requested rebirth for " + shown + "\n"},
        {"line: CR and LF cannot forge a line", [] { line("topic=a\r\nFAKE line"); },
         "topic=a\\u{d}\\u{a}FAKE line\n"},
        {"line: DEL, C1 CSI, NUL",
         [] {
             // The length 8 is given because the text holds a NUL, where a C string would end.
             line(
                 std::string("m\x7f\xc2\x9b"
                             "2J\0!",
                             8));
         },
         "m\\u{7f}\\u{9b}2J\\u{0}!\n"},
        {"line: malformed bytes", [] { line("id=\xff\xe2\x82!"); }, "id=\ufffd\ufffd\ufffd!\n"},
        {"linef arguments",
         [&] { linef("[MQTT] rebirth NCMD publish failed for %s/%s: %s", hostile.c_str(), "E\x9b", "x\ty"); },
         "[MQTT] rebirth NCMD publish failed for " + shown + "/E\ufffd: x\\u{9}y\n"},
        {"linef argument past the buffer", [] { linef("%s", (std::string(1500, 'a') + "\x1b[2J").c_str()); },
         std::string(1500, 'a') + "\\u{1b}[2J\n"},
        {"escaped_line", [&] { escaped_line("ns=" + hostile); }, "ns=" + shown + "\n"},
        {"lines: escaped within each line, ends kept",
         [&] { lines("[DECODE ERROR] topic=" + hostile + "\n[stats] \r ok\n"); },
         "[DECODE ERROR] topic=" + shown + "\n[stats] \\u{d} ok\n"},
        {"lines: a last line without its end", [] { lines("one\n\x1b[Htwo"); }, "one\n\\u{1b}[Htwo"},
        {"own text unchanged", [] { line("🔴 [a @ 127.0.0.1:9] [ns=plant] FAILING — kind=\"x\" µs"); },
         "🔴 [a @ 127.0.0.1:9] [ns=plant] FAILING — kind=\"x\" µs\n"},
        {"escaped twice is escaped once", [] { line("topic=\\u{1b}[2J \\x07 \\n \ufffd"); },
         "topic=\\u{1b}[2J \\x07 \\n \ufffd\n"},
        {"own block unchanged", [] { lines("[config]   lanes to add: [\"a\\u{1b}\"]\n\n"); },
         "[config]   lanes to add: [\"a\\u{1b}\"]\n\n"},
    };
    for (const auto& c : cases) {
        const std::string out = on_stderr(c.write);
        EXPECT_EQ(out, c.out) << c.what;
        // Besides the exact output, each result is checked byte by byte with terminal_safe.
        EXPECT_TRUE(terminal_safe(out)) << c.what;
    }
}

TEST(LogLine, KeepsErrno) {
    // writev on descriptor -1 fails with EBADF; errno must still read EAGAIN afterwards, as set
    // before the call.
    errno = EAGAIN;
    line("text", -1);  // the write fails
    EXPECT_EQ(errno, EAGAIN);
}

// Threads writing at once: every line arrives whole, none lost.
TEST(LogLine, ConcurrentWritersNeverInterleave) {
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    Capture cap;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t, fd = cap.fd()] {
            // Each writer's padding has its own letter and length, 40 to 100 bytes, so a line made
            // of two writers' parts fails the comparison below; every line stays under 120 bytes,
            // within PIPE_BUF.
            const std::string pad(40 + 20 * t, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i)
                line("w" + std::to_string(t) + " " + std::to_string(i) + " " + pad, fd);
        });
    }
    for (auto& w : writers) w.join();
    const std::string& text = cap.finish();

    // next[t] starts at 0 by map default and must rise by one with each of t's lines.
    std::map<int, int> next;  // each writer's lines arrive in its own order
    std::size_t start = 0;
    int count = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // A line without its '\n' at the end would mean a write arrived in part.
        ASSERT_NE(end, std::string::npos) << "unterminated tail";
        const std::string l = text.substr(start, end - start);
        start = end + 1;
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(l.c_str(), "w%d %d ", &t, &i), 2) << l;
        ASSERT_TRUE(t >= 0 && t < kThreads) << l;
        const std::string pad(40 + 20 * t, static_cast<char>('a' + t));
        ASSERT_EQ(l, "w" + std::to_string(t) + " " + std::to_string(i) + " " + pad);
        ASSERT_EQ(i, next[t]++) << l;
        ++count;
    }
    // 4 × 2000 = 8000 lines counted, so none was lost.
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace pelvaro::log
