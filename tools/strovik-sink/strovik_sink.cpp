// strovik-sink: the server side of the batch stream, for tests, the demo and benchmarks.
//
// Accepts connections, reads each hello and every frame, walks each frame's Arrow IPC stream to its
// end-of-stream marker, checks the header against the stream (row count, flags, category and table name)
// and acknowledges every frame in order. Optionally writes one JSON line per frame (frames.jsonl) and the
// raw stream of every batch frame into an output directory, and misbehaves on request: rejects chosen
// frames, delays acknowledgements, closes a connection or exits after a number of batch frames.
//
// Prints "listening on <addr>:<port>" on standard output once it accepts connections.
#include <arpa/inet.h>
#include <flatbuffers/flatbuffers.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pelvaro/ipc/protocol.hpp"

namespace {

using namespace pelvaro::ipc;

// Filled once by parse_args into g_opt before any connection thread starts; the threads only read
// it afterwards, without the lock.
struct Options {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;
    std::string out;                              // directory; empty: write nothing
    bool arrow = false;                           // also write each batch frame's stream
    // Keys are global batch-frame numbers. An empty message still rejects; serve turns it into a
    // one-space sentinel.
    std::map<std::uint64_t, std::string> reject;  // batch frame number (from 1) -> message
    unsigned ack_delay_ms = 0;
    // Compared by equality and latched by g_closed_once, so only the first connection to reach
    // this number is dropped.
    std::uint64_t close_after = 0;  // close the connection on this batch frame, unacknowledged (once)
    // Compared with >=, so any batch frame at or past this count, on any connection, ends the
    // process.
    std::uint64_t exit_after = 0;   // exit after acknowledging this batch frame
    bool quiet = false;
};

constexpr const char* kUsage =
    "usage: strovik-sink [--bind ADDR] [--port N] [--out DIR] [--arrow] [--reject N[:MESSAGE]]...\n"
    "                    [--ack-delay-ms MS] [--close-after N] [--exit-after N] [--quiet]\n"
    "Frame numbers count batch frames (not handshake frames) over all connections, from 1.\n";

// Upper bounds checked before allocating or skipping: 64 MiB of flatbuffer metadata and 4 GiB of
// body per message.
constexpr std::uint64_t kMaxMetadata = 64ull << 20;
constexpr std::uint64_t kMaxBody = 4ull << 30;

// Holding g_mu while numbering, logging and saving keeps batch_frame numbers unique and in the
// same order as the lines in frames.jsonl. It also keeps lines from concurrent connections from
// interleaving.
std::mutex g_mu;  // guards the counters and the output files
std::uint64_t g_batch_frames = 0;
bool g_closed_once = false;
std::FILE* g_jsonl = nullptr;
Options g_opt;

// Exit status 2 marks a usage or setup error; the usage text follows the message.
[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "strovik-sink: %s\n%s", msg.c_str(), kUsage);
    std::exit(2);
}

template <class T>
T parse_num(std::string_view s, const char* what) {
    T v{};
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Rejects empty text, trailing junk ("12x"), values out of range for T (port "70000" for
    // uint16) and anything from_chars refuses, such as a leading '+'.
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size())
        die(std::string("bad ") + what + ": " + std::string(s));
    return v;
}

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Advances i past the value, so the value is never read again as an option.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) die("missing value for " + std::string(a));
            return argv[++i];
        };
        if (a == "--bind")
            o.bind = value();
        else if (a == "--port")
            o.port = parse_num<std::uint16_t>(value(), "port");
        else if (a == "--out")
            o.out = value();
        else if (a == "--arrow")
            o.arrow = true;
        else if (a == "--reject") {
            const std::string_view v = value();
            const auto colon = v.find(':');
            // "--reject 3:too late" stores "too late" under 3. "--reject 3" has no colon, so
            // substr(0, npos) parses the whole text and stores an empty message. A repeated number
            // keeps the last message.
            const auto n = parse_num<std::uint64_t>(v.substr(0, colon), "frame number");
            o.reject[n] = colon == std::string_view::npos ? std::string() : std::string(v.substr(colon + 1));
        } else if (a == "--ack-delay-ms")
            o.ack_delay_ms = parse_num<unsigned>(value(), "delay");
        else if (a == "--close-after")
            o.close_after = parse_num<std::uint64_t>(value(), "frame count");
        else if (a == "--exit-after")
            o.exit_after = parse_num<std::uint64_t>(value(), "frame count");
        else if (a == "--quiet")
            o.quiet = true;
        else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else
            die("unknown option " + std::string(a));
    }
    return o;
}

// Buffered reads from a blocking socket.
class Reader {
  public:
    // The 1 MiB buffer size is also the threshold above which read() bypasses the buffer.
    explicit Reader(int fd) : fd_(fd), buf_(1 << 20) {}

    // False on end of stream or error.
    bool read(std::uint8_t* out, std::size_t n) {
        // Serves bytes from the buffer first. Once it is empty, a remaining request of at least 1
        // MiB is received straight into out. With a 3 MiB body, buffered leftovers are copied and
        // the rest goes direct without a copy.
        while (n > 0) {
            if (pos_ == end_) {
                if (n >= buf_.size()) {  // large bodies go straight to their destination
                    const ssize_t r = ::recv(fd_, out, n, 0);
                    // EINTR retries. Zero (peer closed) or another error returns false, which the
                    // callers treat as the end of the connection.
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) return false;
                    out += r;
                    n -= static_cast<std::size_t>(r);
                    continue;
                }
                if (!refill()) return false;
            }
            const std::size_t take = std::min(n, end_ - pos_);
            if (out != nullptr) {
                std::memcpy(out, buf_.data() + pos_, take);
                out += take;
            }
            pos_ += take;
            n -= take;
        }
        return true;
    }

    // Discards through the buffer, refilling 1 MiB at a time. The count is 64-bit so body lengths
    // up to kMaxBody fit.
    bool skip(std::uint64_t n) {
        while (n > 0) {
            if (pos_ < end_) {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - pos_));
                pos_ += take;
                n -= take;
                continue;
            }
            if (!refill()) return false;
        }
        return true;
    }

  private:
    // Fills the empty buffer with what the socket holds; false at the end of the stream or on an error.
    bool refill() {
        // Only reached with the buffer drained, so restarting at pos_ = 0 loses nothing.
        for (;;) {
            const ssize_t r = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            pos_ = 0;
            end_ = static_cast<std::size_t>(r);
            return true;
        }
    }

    int fd_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, end_ = 0;
};

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        // Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into an error
        // return instead of SIGPIPE killing the whole sink.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

struct StreamInfo {
    std::uint64_t record_batches = 0;
    std::uint64_t rows = 0;
    std::uint64_t dictionaries = 0;
    bool schema = false;
    // read_stream returns false both on a lost connection and on malformed data. Only the
    // malformed case sets this, which lets serve decide whether to log.
    std::string error;  // empty when the stream is well formed
};

// Reads one Arrow IPC stream to its end-of-stream marker; keeps the bytes when `keep` is given.
bool read_stream(Reader& r, StreamInfo& info, std::vector<std::uint8_t>* keep) {
    // Every consumed byte, including length words and the end marker, is appended to keep, so a
    // saved file reproduces the received stream byte for byte.
    auto take = [&](std::uint8_t* out, std::size_t n) {
        if (!r.read(out, n)) return false;
        if (keep) keep->insert(keep->end(), out, out + n);
        return true;
    };
    for (;;) {
        std::uint8_t word[4];
        if (!take(word, 4)) return false;
        std::uint32_t len;
        std::memcpy(&len, word, 4);
        // An all-ones word is a continuation marker and the real length is the following word;
        // otherwise the first word is the length itself.
        if (len == 0xFFFFFFFFu) {
            if (!take(word, 4)) return false;
            std::memcpy(&len, word, 4);
        }
        // The only successful return: a zero length marks the end of the stream.
        if (len == 0) return true;  // end of stream
        if (len > kMaxMetadata) {
            info.error = "metadata too large";
            return false;
        }
        std::vector<std::uint8_t> meta(len);
        if (!take(meta.data(), len)) return false;
        // The root and every field are verified before access; slots 6, 8 and 10 are the ones read
        // below as message type, header table and body length.
        flatbuffers::Verifier v(meta.data(), meta.size());
        const auto* msg = flatbuffers::GetRoot<flatbuffers::Table>(meta.data());
        if (!v.Verify<flatbuffers::uoffset_t>(0) || !msg->VerifyTableStart(v) ||
            !msg->VerifyField<std::int16_t>(v, 4, 2) || !msg->VerifyField<std::uint8_t>(v, 6, 1) ||
            !msg->VerifyOffset(v, 8) || !msg->VerifyField<std::int64_t>(v, 10, 8)) {
            info.error = "malformed message metadata";
            return false;
        }
        const auto type = msg->GetField<std::uint8_t>(6, 0);
        const auto body = msg->GetField<std::int64_t>(10, 0);
        // Checked before the cast, so a negative length cannot wrap to a huge size_t.
        if (body < 0 || static_cast<std::uint64_t>(body) > kMaxBody) {
            info.error = "bad body length";
            return false;
        }
        // Types 1, 2 and 3 are tallied as schema, dictionary and record batch. Any other type is
        // not counted, but its body is still consumed so the next message starts at the right
        // byte.
        if (type == 1) {
            info.schema = true;
        } else if (type == 2) {
            ++info.dictionaries;
        } else if (type == 3) {
            const auto* rb = msg->GetPointer<const flatbuffers::Table*>(8);
            if (rb == nullptr || !rb->VerifyTableStart(v) || !rb->VerifyField<std::int64_t>(v, 4, 8)) {
                info.error = "malformed record batch metadata";
                return false;
            }
            ++info.record_batches;
            // Rows are summed over all record batches; check_frame then insists there was exactly
            // one.
            info.rows += static_cast<std::uint64_t>(rb->GetField<std::int64_t>(4, 0));
        }
        if (keep) {
            const std::size_t at = keep->size();
            // Grows keep by the body length (up to 4 GiB) and reads the body in place, directly
            // from the socket when it is large.
            keep->resize(at + static_cast<std::size_t>(body));
            if (!r.read(keep->data() + at, static_cast<std::size_t>(body))) return false;
        } else if (!r.skip(static_cast<std::uint64_t>(body))) {
            return false;
        }
    }
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// What is wrong with a frame, or nothing.
std::string check_frame(const BatchFrameHeader& h, std::string_view table, const StreamInfo& s) {
    // Checks run in a fixed order and the first failure wins: stream error, structure, row count,
    // category, flags, table name. An empty result means the frame is acceptable.
    if (!s.error.empty()) return s.error;
    if (!s.schema || s.record_batches != 1) return "stream must hold a schema and exactly one record batch";
    if (s.rows != h.num_rows)
        return "num_rows " + std::to_string(h.num_rows) + " != batch rows " + std::to_string(s.rows);
    if (h.category >= kCategoryCount) return "bad category " + std::to_string(h.category);
    // Only the three lowest flag bits may be set.
    if ((h.flags & ~7u) != 0) return "unknown flag bits";
    if ((h.flags & kFlagAliasFix) != 0) {
        // An alias-correction frame must carry that flag alone, the alias category and the table
        // "ds_data". Any other frame must name its category's table.
        if (h.flags != kFlagAliasFix || h.category != kAliasCategory || table != "ds_data")
            return "malformed alias-correction frame";
    } else if (table != pelvaro::sparkplug::category_name(h.category)) {
        return "table " + std::string(table) + " does not match category " + std::to_string(h.category);
    }
    return {};
}

// Runs on its own detached thread per connection. It reads the hello, then repeats header,
// namespace, table and stream, then check, log and acknowledge. It stops on a read failure, a
// malformed stream, the requested drop or a failed send.
void serve(int fd, std::uint64_t conn_id, std::string peer) {
    Reader r(fd);
    std::uint8_t hello[kHelloSize];
    // A short read or a wrong magic closes the connection before any frame is read.
    if (!r.read(hello, sizeof hello) || std::memcmp(hello, "KIPC", 4) != 0) {
        if (!g_opt.quiet)
            std::fprintf(stderr, "strovik-sink: connection %llu: bad hello\n", (unsigned long long)conn_id);
        ::close(fd);
        return;
    }
    std::uint32_t lane;
    // The lane is read from hello bytes 8 to 11 in host byte order.
    std::memcpy(&lane, hello + 8, 4);
    if (!g_opt.quiet)
        std::fprintf(stderr, "strovik-sink: connection %llu from %s lane %u\n", (unsigned long long)conn_id,
                     peer.c_str(), lane);
    std::vector<std::uint8_t> stream;
    for (;;) {
        std::uint8_t head[kFrameHeaderSize];
        if (!r.read(head, sizeof head)) break;
        const BatchFrameHeader h = decode_frame_header(std::span<const std::uint8_t, kFrameHeaderSize>(head));
        // Namespace and table lengths come from the fixed header, and their bytes follow it
        // directly.
        std::string ns(h.namespace_len, '\0'), table(h.table_len, '\0');
        if (!r.read(reinterpret_cast<std::uint8_t*>(ns.data()), ns.size()) ||
            !r.read(reinterpret_cast<std::uint8_t*>(table.data()), table.size()))
            break;
        StreamInfo info;
        stream.clear();
        // Streams are saved only with both --arrow and --out, and only for batch frames (num_rows
        // > 0).
        const bool keep = g_opt.arrow && !g_opt.out.empty() && h.num_rows > 0;
        // Once a stream fails, the next frame boundary is unknown, so the connection ends without
        // an acknowledgement.
        if (!read_stream(r, info, keep ? &stream : nullptr)) {
            if (!info.error.empty() && !g_opt.quiet)
                std::fprintf(stderr, "strovik-sink: connection %llu: %s\n", (unsigned long long)conn_id,
                             info.error.c_str());
            break;
        }
        std::string problem = check_frame(h, table, info);
        bool close_now = false, exit_now = false;
        std::uint64_t number = 0;
        {
            std::lock_guard lock(g_mu);
            // Only batch frames take a number; handshake frames keep 0 and are logged with
            // batch_frame 0.
            if (h.num_rows > 0) {
                number = ++g_batch_frames;
                if (problem.empty()) {
                    // A requested rejection applies only to a frame that passed the checks, so a
                    // real fault message wins. An empty message becomes " " so that problem stays
                    // non-empty.
                    if (auto it = g_opt.reject.find(number); it != g_opt.reject.end())
                        problem = it->second.empty() ? " " : it->second;
                }
                if (g_opt.close_after != 0 && number == g_opt.close_after && !g_closed_once) {
                    g_closed_once = true;
                    close_now = true;
                }
                exit_now = g_opt.exit_after != 0 && number >= g_opt.exit_after;
            }
            // A frame dropped by --close-after is logged as not accepted with dropped_connection
            // true, even though it passed every check.
            if (g_jsonl) {
                std::fprintf(
                    g_jsonl,
                    "{\"conn\":%llu,\"lane\":%u,\"frame_seq\":%u,\"snapshot_id\":%llu,\"min_ts\":%lld,"
                    "\"max_ts\":%lld,\"num_rows\":%llu,\"constant\":%u,\"category\":%u,\"flags\":%u,"
                    "\"namespace\":%s,\"table\":%s,\"rows\":%llu,\"dictionaries\":%llu,\"batch_frame\":%llu,"
                    "\"accepted\":%s,\"dropped_connection\":%s}\n",
                    (unsigned long long)conn_id, lane, h.frame_seq, (unsigned long long)h.snapshot_id,
                    (long long)h.min_ts, (long long)h.max_ts, (unsigned long long)h.num_rows, h.constant,
                    h.category, h.flags, json_string(ns).c_str(), json_string(table).c_str(),
                    (unsigned long long)info.rows, (unsigned long long)info.dictionaries,
                    (unsigned long long)number, problem.empty() && !close_now ? "true" : "false",
                    close_now ? "true" : "false");
                std::fflush(g_jsonl);
            }
            if (keep) {
                // Named by batch number and table, e.g. "3-ds_data.arrows".
                const std::string path = g_opt.out + "/" + std::to_string(number) + "-" + table + ".arrows";
                if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
                    std::fwrite(stream.data(), 1, stream.size(), f);
                    std::fclose(f);
                }
            }
        }
        // The dropped frame gets no acknowledgement; the loop exit shuts the socket down.
        if (close_now) break;
        // The delay comes after logging and blocks only this connection's thread.
        if (g_opt.ack_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(g_opt.ack_delay_ms));
        // A message of one space stands for "reject without a message".
        const std::string message = problem == " " ? std::string() : problem.substr(0, 255);
        // The ack echoes frame_seq, reports the rows counted from the stream rather than the
        // header's num_rows, and sets status 1 for accepted or 0 for rejected.
        AckHeader a{h.frame_seq, info.rows, static_cast<std::uint8_t>(problem.empty() ? 1 : 0),
                    static_cast<std::uint8_t>(message.size())};
        const auto ack = encode_ack_header(a);
        std::vector<std::uint8_t> out(ack.begin(), ack.end());
        out.insert(out.end(), message.begin(), message.end());
        if (!write_all(fd, out.data(), out.size())) break;
        // The exit happens only after the ack has been sent. _Exit skips normal cleanup, so
        // fflush(nullptr) pushes out all buffered streams first. Other connections end abruptly.
        if (exit_now) {
            std::fflush(nullptr);
            std::_Exit(0);
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    if (!g_opt.quiet)
        std::fprintf(stderr, "strovik-sink: connection %llu closed\n", (unsigned long long)conn_id);
}

}  // namespace

// Sets up options and the log, binds, reports the actual port and accepts forever, one detached
// thread per connection.
int main(int argc, char** argv) {
    g_opt = parse_args(argc, argv);
    if (!g_opt.out.empty()) {
        const std::string path = g_opt.out + "/frames.jsonl";
        // Append mode lets reruns against the same directory add to the existing log.
        g_jsonl = std::fopen(path.c_str(), "a");
        if (!g_jsonl) die("cannot open " + path + ": " + std::strerror(errno));
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    // The bind text is tried as IPv4 first, then IPv6; anything else exits with status 2.
    if (auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_pton(AF_INET, g_opt.bind.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(g_opt.port);
        len = sizeof(sockaddr_in);
    } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
               ::inet_pton(AF_INET6, g_opt.bind.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(g_opt.port);
        len = sizeof(sockaddr_in6);
    } else {
        die("bad bind address " + g_opt.bind);
    }
    const int lfd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    (void)::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(lfd, 64) != 0) {
        std::fprintf(stderr, "strovik-sink: cannot listen on %s:%u: %s\n", g_opt.bind.c_str(), g_opt.port,
                     std::strerror(errno));
        return 1;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &blen);
    // Read back from the socket because port 0 lets the kernel choose.
    const auto port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    std::printf("listening on %s:%u\n", g_opt.bind.c_str(), port);
    // The flush is needed because standard output may be a pipe, which buffers fully; the starting
    // process waits for this line.
    std::fflush(stdout);
    std::uint64_t next_id = 0;
    for (;;) {
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        const int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors are retried. Any other accept failure ends the process with status 1.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::fprintf(stderr, "strovik-sink: accept: %s\n", std::strerror(errno));
            return 1;
        }
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char host[INET6_ADDRSTRLEN] = "?";
        if (peer.ss_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, host, sizeof host);
        else if (peer.ss_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, host, sizeof host);
        // Connection ids start at 1. Threads are never joined; the process ends only through
        // --exit-after, an accept error or a signal.
        std::thread(serve, fd, ++next_id, std::string(host)).detach();
    }
}
