/*
 * Encodes one record batch as a complete Arrow IPC stream: a schema message, one dictionary batch
 * per dictionary column, the record batch and an end-of-stream marker. The flatbuffer metadata is
 * built by hand through vtable slots and copied into meta_. Body buffers are not copied: segments_
 * points into the batch's own memory, which batch_ keeps alive, with zero padding taken from a
 * static block. Scratch state, including the encoded schema, is reused across assign calls. The
 * finished segments are copied into a vector by append_to or written to a descriptor by
 * write_segments, which resumes partial writes.
 */
#include <flatbuffers/flatbuffers.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "pelvaro/arrow/ipc.hpp"

namespace pelvaro::arrow {

// Lengths, ids and the node and buffer structs are copied straight from host memory, so the stream
// is little-endian only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the IPC metadata is written in host order");

namespace {

// Each message's metadata and each body buffer is padded to a multiple of this; kZeros provides
// the padding bytes.
constexpr std::size_t kAlign = 64;
// Written before each metadata length; the end-of-stream marker is this value followed by a zero
// length.
constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;
alignas(kAlign) constexpr std::array<std::uint8_t, kAlign> kZeros{};

// Needs kAlign to be a power of two: pad_to(100) = 128, pad_to(64) = 64, pad_to(0) = 0.
constexpr std::size_t pad_to(std::size_t n) {
    return (n + kAlign - 1) & ~(kAlign - 1);
}

// Field ids of the flatbuffer tables (vtable slot = 4 + 2 × id), from the format's Schema and Message
// definitions.
namespace slot {
// For example id(3) = 10, the byte slot of the fourth field in a vtable.
constexpr flatbuffers::voffset_t id(int i) {
    return static_cast<flatbuffers::voffset_t>(4 + 2 * i);
}
// KeyValue
constexpr auto kv_key = id(0), kv_value = id(1);
// Int
constexpr auto int_bit_width = id(0), int_is_signed = id(1);
// FloatingPoint
constexpr auto fp_precision = id(0);
// Timestamp
constexpr auto ts_unit = id(0), ts_timezone = id(1);
// DictionaryEncoding
constexpr auto de_id = id(0), de_index_type = id(1);
// Field
constexpr auto field_name = id(0), field_nullable = id(1), field_type_type = id(2), field_type = id(3),
               field_dictionary = id(4), field_children = id(5), field_metadata = id(6);
// Schema
constexpr auto schema_fields = id(1), schema_metadata = id(2);
// RecordBatch
constexpr auto rb_length = id(0), rb_nodes = id(1), rb_buffers = id(2);
// DictionaryBatch
constexpr auto db_id = id(0), db_data = id(1);
// Message
constexpr auto msg_version = id(0), msg_header_type = id(1), msg_header = id(2), msg_body_length = id(3);
}  // namespace slot

// Union discriminants.
enum TypeTag : std::uint8_t {
    kInt = 2,
    kFloatingPoint = 3,
    kBinary = 4,
    kUtf8 = 5,
    kBool = 6,
    kTimestamp = 10
};
enum HeaderTag : std::uint8_t { kSchema = 1, kDictionaryBatch = 2, kRecordBatch = 3 };
constexpr std::int16_t kMetadataV5 = 4;
constexpr std::int16_t kNanosecond = 3;
constexpr std::int16_t kDouble = 2;

// FieldNode and Buffer structs: two little-endian int64 each.
struct alignas(8) TwoLongs {
    std::int64_t a;
    std::int64_t b;
};

using Fbb = flatbuffers::FlatBufferBuilder;
using TableRef = flatbuffers::Offset<flatbuffers::Table>;

TableRef end(Fbb& fbb, flatbuffers::uoffset_t start) {
    return TableRef(fbb.EndTable(start));
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>> key_values(
    Fbb& fbb, const KeyValueMetadata& md) {
    // A null offset makes the later AddOffset store nothing, so empty metadata leaves the field
    // out.
    if (md.empty()) return 0;
    std::vector<TableRef> items;
    items.reserve(md.size());
    for (const auto& [k, v] : md) {
        // Strings are created before StartTable because flatbuffers does not allow building other
        // objects while a table is open.
        const auto key = fbb.CreateString(k);
        const auto value = fbb.CreateString(v);
        const auto start = fbb.StartTable();
        fbb.AddOffset(slot::kv_key, key);
        fbb.AddOffset(slot::kv_value, value);
        items.push_back(end(fbb, start));
    }
    return fbb.CreateVector(items);
}

TableRef int_type(Fbb& fbb, std::int32_t bits, bool is_signed) {
    const auto start = fbb.StartTable();
    // Values equal to the given default are not stored, so an unsigned int stores no is_signed
    // field and readers read false.
    fbb.AddElement<std::int32_t>(slot::int_bit_width, bits, 0);
    fbb.AddElement<std::uint8_t>(slot::int_is_signed, is_signed ? 1 : 0, 0);
    return end(fbb, start);
}

TableRef empty_table(Fbb& fbb) {
    return end(fbb, fbb.StartTable());
}

// The type table of a field; for a dictionary field that is the value type (Utf8).
std::pair<std::uint8_t, TableRef> type_table(Fbb& fbb, const DataType& t) {
    switch (t.id()) {
        case TypeId::UInt8:
            return {kInt, int_type(fbb, 8, false)};
        case TypeId::UInt32:
            return {kInt, int_type(fbb, 32, false)};
        case TypeId::UInt64:
            return {kInt, int_type(fbb, 64, false)};
        case TypeId::Int64:
            return {kInt, int_type(fbb, 64, true)};
        case TypeId::Float64: {
            const auto start = fbb.StartTable();
            fbb.AddElement<std::int16_t>(slot::fp_precision, kDouble, 0);
            return {kFloatingPoint, end(fbb, start)};
        }
        case TypeId::Boolean:
            return {kBool, empty_table(fbb)};
        case TypeId::Utf8:
        case TypeId::Dictionary:
            return {kUtf8, empty_table(fbb)};
        case TypeId::Binary:
            return {kBinary, empty_table(fbb)};
        case TypeId::Timestamp: {
            // Stays null without a time zone, so AddOffset leaves the field out.
            flatbuffers::Offset<flatbuffers::String> tz;
            if (t.timezone()) tz = fbb.CreateString(*t.timezone());
            const auto start = fbb.StartTable();
            fbb.AddElement<std::int16_t>(slot::ts_unit, kNanosecond, 0);
            fbb.AddOffset(slot::ts_timezone, tz);
            return {kTimestamp, end(fbb, start)};
        }
    }
    // Reached only for a TypeId outside the switch; gives tag 0 and a null table.
    return {0, TableRef()};
}

TableRef field_table(Fbb& fbb, const Field& f, std::int64_t dictionary_id) {
    // Every child object (name, type table, dictionary encoding, children vector, metadata) is
    // finished before the Field table is started.
    const auto name = fbb.CreateString(f.name);
    const auto [tag, type] = type_table(fbb, f.type);
    TableRef dictionary;
    if (f.type.id() == TypeId::Dictionary) {
        const auto index_type = int_type(fbb, 32, true);
        const auto start = fbb.StartTable();
        // The default is -1, so id 0 still differs from it and is stored.
        fbb.AddElement<std::int64_t>(slot::de_id, dictionary_id, -1);  // written even when 0
        fbb.AddOffset(slot::de_index_type, index_type);
        dictionary = end(fbb, start);
    }
    // Readers expect the children vector even for flat types.
    const auto children = fbb.CreateVector(std::vector<TableRef>{});
    const auto md = key_values(fbb, f.metadata);
    const auto start = fbb.StartTable();
    fbb.AddOffset(slot::field_name, name);
    fbb.AddElement<std::uint8_t>(slot::field_nullable, f.nullable ? 1 : 0, 0);
    fbb.AddElement<std::uint8_t>(slot::field_type_type, tag, 0);
    fbb.AddOffset(slot::field_type, type);
    fbb.AddOffset(slot::field_dictionary, dictionary);
    fbb.AddOffset(slot::field_children, children);
    fbb.AddOffset(slot::field_metadata, md);
    return end(fbb, start);
}

// Every message is finished here, so each carries the same version and its body length for readers
// to skip or read.
void finish_message(Fbb& fbb, HeaderTag tag, TableRef header, std::int64_t body_length) {
    const auto start = fbb.StartTable();
    fbb.AddElement<std::int16_t>(slot::msg_version, kMetadataV5, 0);
    fbb.AddElement<std::uint8_t>(slot::msg_header_type, tag, 0);
    fbb.AddOffset(slot::msg_header, header);
    fbb.AddElement<std::int64_t>(slot::msg_body_length, body_length, 0);
    fbb.Finish(end(fbb, start));
}

// The body of one record batch or dictionary batch: its buffers in order and their places.
struct BodyPlan {
    std::vector<TwoLongs> nodes;    // length, null count
    std::vector<TwoLongs> buffers;  // offset, length
    std::vector<IoSegment> pieces;  // the bytes of each buffer (padding is added when emitting)
    std::int64_t length = 0;

    void clear() {
        nodes.clear();
        buffers.clear();
        pieces.clear();
        length = 0;
    }
    void add_buffer(const std::uint8_t* p, std::size_t n) {
        buffers.push_back({length, static_cast<std::int64_t>(n)});
        pieces.push_back({p, n});
        length += static_cast<std::int64_t>(pad_to(n));
    }
    void add_array(const Array& a) {
        const auto rows = static_cast<std::uint64_t>(a.length());
        nodes.push_back({a.length(), a.null_count()});
        // Without nulls the bitmap is left out (length 0), as the format allows.
        if (a.null_count() > 0) {
            // check_counts guaranteed the bitmap holds at least this many bytes whenever nulls
            // exist.
            add_buffer(a.validity().data(), (rows + 7) / 8);
        } else {
            // The slot still counts: readers expect a validity entry per array, so a zero-length
            // buffer is recorded and its empty piece is skipped later.
            add_buffer(nullptr, 0);
        }
        const DataType& t = a.type();
        if (t.id() == TypeId::Boolean) {
            add_buffer(a.values().data(), (rows + 7) / 8);
        } else if (t.is_binary_like()) {
            // Offsets index the data buffer from its start, so the body carries it up to the last offset.
            std::int32_t last;
            // Reads offset number rows, the end of the last value, which make_binary checked
            // against the data size.
            std::memcpy(&last, a.offsets().data() + rows * 4, 4);
            add_buffer(a.offsets().data(), (rows + 1) * 4);
            add_buffer(a.data().data(), static_cast<std::size_t>(last));
        } else {
            // Covers Dictionary as well, whose byte_width of 4 sends its Int32 indices; its values
            // go out separately as a dictionary batch.
            add_buffer(a.values().data(), rows * t.byte_width());
        }
    }
};

}  // namespace

// Messages hold offsets into meta_ rather than pointers, because meta_ can still grow and move
// while later messages are appended.
struct IpcStream::Scratch {
    struct Message {
        std::size_t meta_offset;
        std::size_t meta_length;  // prefix, flatbuffer and padding
        std::size_t first_piece;
        std::size_t piece_count;
    };
    // The builder is reused and cleared after each message, so its allocation carries over between
    // messages and calls.
    Fbb fbb{1024};
    BodyPlan body;
    std::vector<Message> messages;
    std::vector<IoSegment> pieces;
    std::vector<TableRef> tables;
    // Batches of one lane share their schema: its message is encoded once.
    SchemaPtr schema;
    std::vector<std::uint8_t> schema_message;

    void clear() {
        fbb.Clear();
        body.clear();
        messages.clear();
        pieces.clear();
        tables.clear();
    }
};

// A moved-from stream has a null scratch_, which assign recreates before use.
IpcStream::IpcStream() : scratch_(std::make_unique<Scratch>()) {}
IpcStream::~IpcStream() = default;
IpcStream::IpcStream(IpcStream&&) noexcept = default;
IpcStream& IpcStream::operator=(IpcStream&&) noexcept = default;

// Builds all metadata into meta_ first (it may reallocate), then lays out the segments.
ArrowResult<void> IpcStream::assign(RecordBatchPtr batch) {
    // Drops any earlier output and the batch it referenced before anything is validated, so a
    // failed assign leaves an empty stream.
    clear();
    if (!scratch_) scratch_ = std::make_unique<Scratch>();
    if (!batch || !batch->schema()) return invalid("no record batch to encode");
    const Schema& schema = *batch->schema();
    if (batch->num_columns() != schema.num_fields()) return invalid("record batch does not match its schema");
    // The checks mirror RecordBatch::make and also require a dictionary on each dictionary column,
    // since its values are written below.
    for (std::size_t i = 0; i < schema.num_fields(); ++i) {
        const ArrayPtr& c = batch->column(i);
        if (!c || c->type() != schema.field(i).type || c->length() != batch->num_rows() ||
            (c->type().id() == TypeId::Dictionary && !c->dictionary())) {
            return invalid("column '" + schema.field(i).name + "' does not match its field");
        }
    }

    Scratch& w = *scratch_;
    w.clear();
    Fbb& fbb = w.fbb;
    BodyPlan& body = w.body;

    // Lays out the 8-byte prefix, the flatbuffer and zero padding. For a 300-byte flatbuffer,
    // total = pad_to(308) = 320 and the stored length is 312, which counts the padding. The
    // message takes whatever body.pieces holds at that moment.
    auto append_message = [&](const std::uint8_t* fb, std::size_t fb_size) {
        const std::size_t total = pad_to(8 + fb_size);
        const std::size_t at = meta_.size();
        meta_.resize(at + total, 0);
        const auto meta_len = static_cast<std::uint32_t>(total - 8);
        std::memcpy(meta_.data() + at, &kContinuation, 4);
        std::memcpy(meta_.data() + at + 4, &meta_len, 4);
        std::memcpy(meta_.data() + at + 8, fb, fb_size);
        w.messages.push_back({at, total, w.pieces.size(), body.pieces.size()});
        w.pieces.insert(w.pieces.end(), body.pieces.begin(), body.pieces.end());
    };
    // Clears the builder after copying so the next message starts from an empty buffer.
    auto emit = [&](HeaderTag tag, TableRef header, std::int64_t body_length) {
        finish_message(fbb, tag, header, body_length);
        append_message(fbb.GetBufferPointer(), fbb.GetSize());
        fbb.Clear();
    };
    auto record_batch_table = [&](std::int64_t rows) {
        const auto nodes = fbb.CreateVectorOfStructs(body.nodes.data(), body.nodes.size());
        const auto buffers = fbb.CreateVectorOfStructs(body.buffers.data(), body.buffers.size());
        const auto start = fbb.StartTable();
        fbb.AddElement<std::int64_t>(slot::rb_length, rows, 0);
        fbb.AddOffset(slot::rb_nodes, nodes);
        fbb.AddOffset(slot::rb_buffers, buffers);
        return end(fbb, start);
    };

    // Schema: dictionary ids 0, 1, 2, ... in field order, one per dictionary field.
    if (w.schema.get() != &schema) {
        w.schema.reset();
        w.tables.reserve(schema.num_fields());
        std::int64_t next_id = 0;
        for (const Field& f : schema.fields()) {
            w.tables.push_back(field_table(fbb, f, f.type.id() == TypeId::Dictionary ? next_id++ : 0));
        }
        const auto field_vec = fbb.CreateVector(w.tables);
        const auto md = key_values(fbb, schema.metadata());
        const auto start = fbb.StartTable();
        fbb.AddOffset(slot::schema_fields, field_vec);
        fbb.AddOffset(slot::schema_metadata, md);
        finish_message(fbb, kSchema, end(fbb, start), 0);
        w.schema_message.assign(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
        w.schema = batch->schema();
        fbb.Clear();
    }
    // body was cleared above, so the schema message gets no body pieces.
    append_message(w.schema_message.data(), w.schema_message.size());

    // Every dictionary in full, even an empty one, so each stream stands alone.
    std::int64_t next_id = 0;
    for (std::size_t i = 0; i < schema.num_fields(); ++i) {
        if (schema.field(i).type.id() != TypeId::Dictionary) continue;
        const Array& values = *batch->column(i)->dictionary();
        body.clear();
        body.add_array(values);
        const auto data = record_batch_table(values.length());
        const auto start = fbb.StartTable();
        // Default -1 again, so that id 0 is written.
        fbb.AddElement<std::int64_t>(slot::db_id, next_id++, -1);
        fbb.AddOffset(slot::db_data, data);
        emit(kDictionaryBatch, end(fbb, start), body.length);
    }

    // Cleared so that the last dictionary's pieces are not counted again in the record batch body.
    body.clear();
    for (const ArrayPtr& column : batch->columns()) body.add_array(*column);
    emit(kRecordBatch, record_batch_table(batch->num_rows()), body.length);

    const std::size_t eos_at = meta_.size();
    // resize zero-fills, so the length after the marker is 0.
    meta_.resize(eos_at + 8, 0);
    std::memcpy(meta_.data() + eos_at, &kContinuation, 4);

    // Each message gives one segment, each piece at most one more plus one for padding, and one is
    // for the end-of-stream marker.
    segments_.reserve(w.messages.size() + w.pieces.size() * 2 + 1);
    for (const Scratch::Message& m : w.messages) {
        // Pointers into meta_ are taken only now, after every resize, so they stay valid while
        // meta_ is unchanged.
        segments_.push_back({meta_.data() + m.meta_offset, m.meta_length});
        size_ += m.meta_length;
        for (std::size_t k = 0; k < m.piece_count; ++k) {
            const IoSegment& p = w.pieces[m.first_piece + k];
            // Empty pieces, such as an omitted bitmap, give no segment and no padding.
            if (p.size == 0) continue;
            segments_.push_back(p);
            const std::size_t pad = pad_to(p.size) - p.size;
            if (pad != 0) segments_.push_back({kZeros.data(), pad});
            size_ += p.size + pad;
        }
    }
    segments_.push_back({meta_.data() + eos_at, 8});
    size_ += 8;
    // Held so that every body segment's pointer stays valid while the stream exists.
    batch_ = std::move(batch);
    return Ok{};
}

ArrowResult<IpcStream> IpcStream::encode(RecordBatchPtr batch) {
    IpcStream s;
    if (auto r = s.assign(std::move(batch)); !r) return Err<ArrowError>{std::move(r).error()};
    return s;
}

// scratch_ and its cached schema are kept, so the next assign with the same schema skips
// re-encoding it.
void IpcStream::clear() noexcept {
    batch_.reset();
    meta_.clear();
    segments_.clear();
    size_ = 0;
}

// Output is appended, so several streams can follow each other in one sink.
void IpcStream::append_to(std::vector<std::uint8_t>& sink) const {
    // insert() into reserved room copies once; resize() would first zero the whole stream.
    sink.reserve(sink.size() + size_);
    for (const IoSegment& s : segments_) sink.insert(sink.end(), s.data, s.data + s.size);
}

ArrowResult<void> IpcStream::write_to(int fd) const {
    return write_segments(fd, segments_);
}

// Sends at most 64 segments per call and tracks progress as a segment index plus a byte offset
// within it, so a partial write resumes exactly where it stopped.
ArrowResult<void> write_segments(int fd, std::span<const IoSegment> segments) {
    constexpr std::size_t kBatch = 64;
    std::array<iovec, kBatch> iov{};
    std::size_t next = 0;  // first segment not yet fully written
    std::size_t skip = 0;  // bytes of segments[next] already written
    // A socket is written with MSG_NOSIGNAL so that a peer that went away gives EPIPE, not SIGPIPE;
    // anything else (files, pipes) falls back to writev.
    bool socket = true;
    while (next < segments.size()) {
        std::size_t count = 0;
        for (std::size_t i = next; i < segments.size() && count < kBatch; ++i, ++count) {
            // Only the first segment of a call can have been partly written already.
            const std::size_t off = i == next ? skip : 0;
            iov[count].iov_base = const_cast<std::uint8_t*>(segments[i].data + off);
            iov[count].iov_len = segments[i].size - off;
        }
        ssize_t n;
        if (socket) {
            msghdr msg{};
            msg.msg_iov = iov.data();
            msg.msg_iovlen = count;
            n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
            // The descriptor is not a socket: later calls use writev, and the same batch is sent
            // again since nothing was written.
            if (n < 0 && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
        } else {
            n = ::writev(fd, iov.data(), static_cast<int>(count));
        }
        if (n < 0) {
            // An interrupted call wrote nothing, so the same batch is retried.
            if (errno == EINTR) continue;
            const int e = errno;
            return Err<ArrowError>{ArrowError{
                ArrowErrorKind::Io,
                "write failed: " + std::string(std::strerror(e)) + " (errno=" + std::to_string(e) + ")"}};
        }
        auto left = static_cast<std::size_t>(n);
        const std::size_t before = next;
        // Consumes whole segments first, then leaves the remainder in skip. With segments of 10
        // and 20 bytes and n = 15, next moves to 1 and skip becomes 5.
        while (next < segments.size() && left >= segments[next].size - skip) {
            left -= segments[next].size - skip;
            skip = 0;
            ++next;
        }
        skip += left;
        // A zero-byte write that finished no segment ends the loop with an error instead of
        // retrying forever.
        if (n == 0 && next == before)
            return Err<ArrowError>{ArrowError{ArrowErrorKind::Io, "write made no progress"}};
    }
    return Ok{};
}

}  // namespace pelvaro::arrow
