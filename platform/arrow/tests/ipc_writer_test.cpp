/*
 * Tests of IPC stream encoding and writing. Each encoded stream is parsed back with the walker and
 * checked for framing: continuation tokens, 8-byte metadata lengths, 64-byte body alignment, zero
 * padding and a trailing end-of-stream marker. Other tests check message order (schema, one
 * dictionary batch per dictionary field, record batch) and body bytes against the column buffers.
 * They also check that segments point at column memory rather than copies, and that `write_to`
 * yields the same bytes through pipes, sockets, files and signals, while a closed peer gives an Io
 * error. The last tests cover reusing a stream with `assign` and the ownership of `copy_batch`.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "../tools/arrays_from_values.hpp"
#include "pelvaro/arrow/ipc.hpp"
#include "stream_walker.hpp"

namespace pelvaro::arrow {
namespace {

using std::nullopt;
using testing::booleans;
using testing::dictionary;
using testing::primitive;
using testing::strings;
using testing::walk;
using testing::WalkedMessage;

// Header type codes as the walker reads them from each message's header union.
constexpr std::uint8_t kSchema = 1, kDictionary = 2, kRecordBatch = 3;

RecordBatchPtr make_batch(std::vector<Field> fields, std::int64_t rows, std::vector<ArrayPtr> columns) {
    return RecordBatch::make(std::make_shared<const Schema>(std::move(fields)), rows, std::move(columns))
        .value();
}

// Encodes one batch and flattens its segments into a contiguous byte vector for the walker.
std::vector<std::uint8_t> encode_bytes(const RecordBatchPtr& batch) {
    std::vector<std::uint8_t> out;
    IpcStream::encode(batch).value().append_to(out);
    return out;
}

// Framing rules every message of every stream obeys.
void expect_framing(const std::vector<std::uint8_t>& s, const std::vector<WalkedMessage>& messages) {
    for (const auto& m : messages) {
        EXPECT_EQ(m.version, 4) << "metadata V5";
        EXPECT_EQ(m.meta_length % 8, 0u);
        // The body begins after the 4-byte token, the 4-byte length and the metadata.
        EXPECT_EQ((m.offset + 8 + m.meta_length) % 64, 0u) << "body starts on a 64-byte boundary";
        EXPECT_EQ(m.body_length % 64, 0);
        std::int64_t expected_offset = 0;
        for (const auto& b : m.buffers) {
            EXPECT_EQ(b.a, expected_offset) << "buffers packed in order, each padded to 64";
            EXPECT_EQ(b.a % 64, 0);
            // The next buffer starts at this one's length rounded up to 64: a 12-byte buffer at 0
            // puts the next at 64, and an empty buffer leaves the offset unchanged.
            expected_offset = b.a + ((b.b + 63) / 64) * 64;
            for (std::int64_t k = b.a + b.b; k < expected_offset; ++k) {
                EXPECT_EQ(m.body[k], 0) << "padding byte " << k;
            }
        }
        // The body ends exactly at the last padded buffer, so a message with no buffers has a
        // zero-length body.
        EXPECT_EQ(expected_offset, m.body_length);
    }
    // The stream ends with a token of 0xFFFFFFFF followed by a zero metadata length.
    ASSERT_GE(s.size(), 8u);
    const std::vector<std::uint8_t> eos(s.end() - 8, s.end());
    EXPECT_EQ(eos, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
}

struct LayoutCase {
    const char* name;
    std::function<RecordBatchPtr()> batch;
    std::vector<std::int64_t> field_dictionary_ids;  // -1 for plain fields
    std::vector<std::int64_t> dictionary_rows;       // per dictionary batch, ids 0, 1, ...
    std::int64_t rows;
};

TEST(IpcLayout, MessagesDictionaryIdsAndAlignment) {
    // Three dictionary fields lie between plain ones, so ids are numbered in field order with the
    // plain fields skipped.
    auto dict_schema = std::make_shared<const Schema>(std::vector<Field>{
        {"broker", DataType::dictionary_utf8(), false},
        {"n", DataType::uint64(), false},
        {"topic", DataType::dictionary_utf8(), false},
        {"name", DataType::dictionary_utf8(), true},
        {"s", DataType::utf8()},
    });
    const LayoutCase cases[] = {
        {"no dictionaries",
         [] {
             return make_batch({{"n", DataType::uint64()}, {"s", DataType::utf8()}}, 2,
                               {primitive<std::uint64_t>(DataType::uint64(), {1, 2}), strings({"a", "bc"})});
         },
         {-1, -1},
         {},
         2},
        {"one dictionary",
         [] {
             return make_batch({{"d", DataType::dictionary_utf8()}}, 3, {dictionary({0, 1, 0}, {"x", "y"})});
         },
         {0},
         {2},
         3},
        {"three dictionaries between plain fields",
         [dict_schema] {
             // Dictionary ids 0, 1 and 2 carry 1, 2 and 3 value rows, the sizes of their value
             // lists.
             return RecordBatch::make(
                        dict_schema, 2,
                        {dictionary({0, 0}, {"b"}), primitive<std::uint64_t>(DataType::uint64(), {1, 2}),
                         dictionary({1, 0}, {"t1", "t2"}), dictionary({nullopt, 2}, {"a", "b", "c"}),
                         strings({"s", nullopt})})
                 .value();
         },
         {0, -1, 1, 2, -1},
         {1, 2, 3},
         2},
        {"zero rows still carries every dictionary",
         [dict_schema] { return RecordBatch::make_empty(dict_schema); },
         {0, -1, 1, 2, -1},
         {0, 0, 0},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = encode_bytes(c.batch());
        const auto messages = walk(s);
        expect_framing(s, messages);
        // One schema message, one message per dictionary, then the record batch.
        ASSERT_EQ(messages.size(), 2 + c.dictionary_rows.size());
        EXPECT_EQ(messages.front().header_type, kSchema);
        EXPECT_EQ(messages.front().body_length, 0);
        EXPECT_EQ(messages.front().field_ids, c.field_dictionary_ids);
        for (std::size_t i = 0; i < c.dictionary_rows.size(); ++i) {
            const auto& m = messages[1 + i];
            EXPECT_EQ(m.header_type, kDictionary);
            EXPECT_EQ(m.dictionary_id, static_cast<std::int64_t>(i));
            EXPECT_EQ(m.rows, c.dictionary_rows[i]);
            // Dictionary values form a single utf8 column, so there is one node.
            EXPECT_EQ(m.nodes.size(), 1u);
            EXPECT_EQ(m.buffers.size(), 3u) << "validity, offsets, data";
        }
        EXPECT_EQ(messages.back().header_type, kRecordBatch);
        EXPECT_EQ(messages.back().rows, c.rows);
    }
}

// The record batch body holds each column's bytes as given: validity only when there are nulls, then the
// type's buffers, cut to the rows of the batch.
TEST(IpcBody, BuffersCarryTheColumnBytes) {
    // Expected lengths follow the row counts. For example, a u32 column with a null has 1 bitmap
    // byte and 12 value bytes, and 9 rows need 2 bitmap bytes. Three utf8 rows have 4 offsets of
    // 16 bytes and 5 data bytes, and a validity entry is present even when it is empty.
    struct Case {
        const char* name;
        ArrayPtr array;
        std::vector<std::size_t> buffer_lengths;
    };
    const Case cases[] = {
        {"u8 without nulls", primitive<std::uint8_t>(DataType::uint8(), {1, 2, 3}), {0, 3}},
        {"u32 with a null", primitive<std::uint32_t>(DataType::uint32(), {1, nullopt, 3}), {1, 12}},
        {"i64 nine rows",
         primitive<std::int64_t>(DataType::int64(), {1, 2, 3, 4, 5, 6, 7, 8, nullopt}),
         {2, 72}},
        {"f64", primitive<double>(DataType::float64(), {0.5, -1}), {0, 16}},
        {"timestamp", primitive<std::int64_t>(DataType::timestamp_ns("UTC"), {7}), {0, 8}},
        {"bool nine rows", booleans({true, false, true, true, false, false, true, true, nullopt}), {2, 2}},
        {"utf8", strings({"ab", nullopt, "cde"}), {1, 16, 5}},
        {"binary empty values", strings({"", ""}, DataType::binary()), {0, 12, 0}},
        {"dictionary indices", dictionary({1, nullopt, 0}, {"p", "q"}), {1, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& a = *c.array;
        const auto s = encode_bytes(make_batch({{"c", a.type()}}, a.length(), {c.array}));
        const auto messages = walk(s);
        expect_framing(s, messages);
        const WalkedMessage& rb = messages.back();
        ASSERT_EQ(rb.nodes.size(), 1u);
        EXPECT_EQ(rb.nodes[0].a, a.length());
        EXPECT_EQ(rb.nodes[0].b, a.null_count());
        ASSERT_EQ(rb.buffers.size(), c.buffer_lengths.size());
        // Body buffers map in order to validity, values (offsets for binary types) and data. Each
        // is compared against the start of its source buffer.
        const Buffer* sources[] = {&a.validity(), &a.values(), &a.data()};
        for (std::size_t i = 0; i < rb.buffers.size(); ++i) {
            ASSERT_EQ(static_cast<std::size_t>(rb.buffers[i].b), c.buffer_lengths[i]) << "buffer " << i;
            EXPECT_TRUE(std::equal(rb.body + rb.buffers[i].a, rb.body + rb.buffers[i].a + rb.buffers[i].b,
                                   sources[i]->data()))
                << "buffer " << i;
        }
    }
}

// A batch over the first rows of a large region: the column memory is referenced, not copied.
TEST(IpcSegments, ColumnBuffersAreReferencedNotCopied) {
    constexpr std::int64_t kRows = 65536;
    constexpr std::int64_t kShown = 1001;
    auto region = std::make_shared<std::vector<std::uint64_t>>(kRows, 5);
    auto bits = std::make_shared<std::vector<std::uint8_t>>(kRows / 8, 0xFF);
    auto values = Buffer::view(region->data(), kShown * 8, region);
    // 1001 rows need (1001 + 7) / 8 = 126 bitmap bytes out of the 8192 held.
    auto validity = Buffer::view(bits->data(), (kShown + 7) / 8, bits);
    auto col = make_primitive(DataType::uint64(), kShown, values, validity, 0).value();
    // Both columns share the same views; only this one declares a null, so only its bitmap should
    // be written.
    auto nullable = make_primitive(DataType::uint64(), kShown, values, validity, 1).value();
    auto batch = make_batch({{"a", DataType::uint64()}, {"b", DataType::uint64()}}, kShown, {col, nullable});

    auto stream = IpcStream::encode(batch).value();
    const auto segs = stream.segments();
    auto refers = [&](const Buffer& b, std::size_t n) {
        return std::count_if(segs.begin(), segs.end(),
                             [&](const IoSegment& s) { return s.data == b.data() && s.size == n; });
    };
    // Each column references the shared values view for its 8008 bytes, not the whole region.
    EXPECT_EQ(refers(values, kShown * 8), 2);
    EXPECT_EQ(refers(validity, (kShown + 7) / 8), 1) << "validity only where nulls are counted";
    const std::uint64_t total =
        std::accumulate(segs.begin(), segs.end(), std::uint64_t{0},
                        [](std::uint64_t n, const IoSegment& s) { return n + s.size; });
    // The stream's size is the sum of its segments, with no hidden bytes.
    EXPECT_EQ(stream.size(), total);
    // The pre-filled byte shows that `append_to` adds to the sink rather than replacing its
    // contents.
    std::vector<std::uint8_t> sink{0xAB};
    stream.append_to(sink);
    EXPECT_EQ(sink.size(), 1 + total);
    EXPECT_EQ(sink[0], 0xAB) << "append keeps what the sink held";
}

RecordBatchPtr large_batch() {
    // Forty odd-sized columns: well over the 64 segments one write call takes, about 2.5 MB in all.
    std::vector<Field> fields;
    std::vector<ArrayPtr> columns;
    constexpr int kRows = 4099;
    for (int c = 0; c < 40; ++c) {
        StringArrayBuilder b;
        for (int r = 0; r < kRows; ++r) {
            // Roughly one row in eleven is null, and string lengths cycle through 0 to 28, so
            // buffer sizes are rarely multiples of 64.
            if ((r + c) % 11 == 0) {
                b.append_null();
            } else {
                (void)b.append(
                    std::string(static_cast<std::size_t>((r * 7 + c) % 29), static_cast<char>('a' + c % 26)));
            }
        }
        std::string name = "c";
        name += std::to_string(c);
        fields.push_back({std::move(name), DataType::utf8()});
        columns.push_back(b.finish());
    }
    return make_batch(std::move(fields), kRows, std::move(columns));
}

// Reads until end of file or an error. `slow` pauses after each chunk so the writer meets a full
// buffer more often.
std::vector<std::uint8_t> drain(int fd, bool slow = false) {
    std::vector<std::uint8_t> got;
    std::uint8_t buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        got.insert(got.end(), buf, buf + n);
        if (slow) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return got;
}

// Writing to a descriptor resumes after partial writes and yields exactly the bytes of the memory sink.
TEST(IpcWrite, DescriptorsReceiveTheSameBytesAsTheMemorySink) {
    auto stream = IpcStream::encode(large_batch()).value();
    ASSERT_GT(stream.segments().size(), 64u);
    std::vector<std::uint8_t> expected;
    stream.append_to(expected);

    // Signals that interrupt the writer make writes return EINTR or after part of the data: the rest must
    // follow from the exact byte where it stopped.
    struct sigaction on_signal {};
    on_signal.sa_handler = [](int) {};
    sigemptyset(&on_signal.sa_mask);
    on_signal.sa_flags = 0;  // no SA_RESTART
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &on_signal, &previous), 0);

    enum class Sink { Pipe, Socket, InterruptedSocket, File };
    for (Sink sink : {Sink::Pipe, Sink::Socket, Sink::InterruptedSocket, Sink::File}) {
        SCOPED_TRACE(static_cast<int>(sink));
        std::vector<std::uint8_t> got;
        if (sink == Sink::File) {
            std::FILE* f = std::tmpfile();
            ASSERT_NE(f, nullptr);
            ASSERT_TRUE(stream.write_to(fileno(f)).ok());
            ::lseek(fileno(f), 0, SEEK_SET);
            got = drain(fileno(f));
            std::fclose(f);
        } else {
            int fds[2];
            if (sink == Sink::Pipe) {
                ASSERT_EQ(::pipe(fds), 0);
            } else {
                ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
                // A small send buffer makes socket writes accept only part of the data.
                const int small = 4096;
                ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            }
            const bool interrupt = sink == Sink::InterruptedSocket;
            // The reader must drain concurrently; otherwise the writer would block once the pipe
            // or socket fills.
            std::thread reader([&] { got = drain(fds[0], interrupt); });
            std::atomic<bool> done{false};
            // Signals are aimed at this thread because it is the one blocked inside `write_to`.
            const pthread_t writer = ::pthread_self();
            std::thread pester([&] {
                while (interrupt && !done.load()) {
                    ::pthread_kill(writer, SIGUSR1);
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            });
            const auto r = stream.write_to(fds[1]);
            // Pestering stops before the write end closes, and the close gives the reader end of
            // file so it can be joined.
            done = true;
            pester.join();
            ::close(fds[1]);
            reader.join();
            ::close(fds[0]);
            // The result is asserted only after both threads are joined, since an early return
            // with a joinable `std::thread` would call `std::terminate`.
            ASSERT_TRUE(r.ok()) << r.error().to_string();
        }
        EXPECT_EQ(got.size(), stream.size());
        EXPECT_TRUE(got == expected);
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
}

// Writing to a socket whose peer is closed fails with EPIPE, which is errno 32 on Linux. The test
// passes only if `write_to` reports that, rather than the process being ended by SIGPIPE.
TEST(IpcWrite, AClosedPeerIsAnErrorNotASignal) {
    auto stream = IpcStream::encode(large_batch()).value();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[0]);
    const auto r = stream.write_to(fds[1]);
    ::close(fds[1]);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ArrowErrorKind::Io);
    EXPECT_NE(r.error().to_string().find("errno=32"), std::string::npos) << r.error().to_string();
}

TEST(IpcStreamReuse, AssignReplacesTheStreamAndReleasesTheOldBatch) {
    auto first = make_batch({{"d", DataType::dictionary_utf8()}}, 2, {dictionary({0, 1}, {"x", "y"})});
    auto second =
        make_batch({{"n", DataType::uint8()}}, 1, {primitive<std::uint8_t>(DataType::uint8(), {9})});
    // A weak pointer observes when the stream lets go of the first batch.
    std::weak_ptr<const RecordBatch> watch = first;

    IpcStream stream = IpcStream::encode(first).value();
    first.reset();
    EXPECT_FALSE(watch.expired()) << "the stream holds its batch";
    // `assign` drops the stream's reference to the previous batch.
    ASSERT_TRUE(stream.assign(second).ok());
    EXPECT_TRUE(watch.expired());
    std::vector<std::uint8_t> reused;
    stream.append_to(reused);
    // A reused stream must produce exactly the bytes of a fresh encode.
    EXPECT_TRUE(reused == encode_bytes(second));

    // Same schema object, other rows: the schema message is reused, the rest is new.
    auto third =
        RecordBatch::make(second->schema(), 2, {primitive<std::uint8_t>(DataType::uint8(), {1, nullopt})})
            .value();
    ASSERT_TRUE(stream.assign(third).ok());
    std::vector<std::uint8_t> same_schema;
    stream.append_to(same_schema);
    EXPECT_TRUE(same_schema == encode_bytes(third));

    // A failed `assign` leaves the stream empty rather than still holding the old batch.
    EXPECT_FALSE(stream.assign(nullptr).ok());
    EXPECT_EQ(stream.size(), 0u);
    EXPECT_TRUE(stream.segments().empty());
    EXPECT_EQ(stream.batch(), nullptr);
}

// A copy keeps nothing of the original alive, takes only the rows' part of buffers over larger regions,
// encodes to the same bytes, and releases its hold with its last user.
TEST(CopyBatch, OwnsItsBytesAndEncodesTheSame) {
    constexpr std::int64_t kShown = 3;
    auto region = std::make_shared<std::vector<std::uint64_t>>(4096, 7);
    auto bits = std::make_shared<std::vector<std::uint8_t>>(512, 0x05);
    // The view covers all 32768 bytes, though only 3 rows are in use.
    auto values = Buffer::view(region->data(), region->size() * 8, region);  // far larger than the rows
    auto validity = Buffer::view(bits->data(), bits->size(), bits);
    StringArrayBuilder texts;
    for (const char* t : {"north", "", "south-east"}) ASSERT_TRUE(texts.append(std::string_view(t)));
    auto batch =
        make_batch({{"v", DataType::uint64()},
                    {"t", DataType::utf8()},
                    {"d", DataType::dictionary_utf8()},
                    {"b", DataType::boolean()}},
                   kShown,
                   {make_primitive(DataType::uint64(), kShown, values, validity, 1).value(), texts.finish(),
                    dictionary({1, std::nullopt, 0}, {"x", "yy"}), booleans({true, false, true})});
    const auto before = encode_bytes(batch);
    auto hold = std::make_shared<int>(0);
    auto copy = copy_batch(*batch, hold);
    // `copy_size` counts only the bytes the 3 rows need.
    EXPECT_LT(copy_size(*batch), 256u) << "the rows only, not the 32 KiB region";
    batch.reset();
    // The test drops its own views so the use counts below reflect only the copy.
    values = Buffer{};
    validity = Buffer{};
    EXPECT_EQ(region.use_count(), 1) << "the copy shares no buffer with the original";
    EXPECT_EQ(bits.use_count(), 1);
    EXPECT_EQ(encode_bytes(copy), before);
    // Two owners remain: the test's pointer and the copy.
    EXPECT_EQ(hold.use_count(), 2);
    copy.reset();
    EXPECT_EQ(hold.use_count(), 1) << "the hold goes with the copy";
}

}  // namespace
}  // namespace pelvaro::arrow
