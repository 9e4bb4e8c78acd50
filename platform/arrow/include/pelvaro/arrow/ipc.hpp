// The IPC stream writer: one standalone stream per record batch, as a list of byte segments that point into
// the batch's own buffers (column memory is never copied), the writer's metadata and shared zero padding.
//
// Stream layout: schema message; one dictionary batch per dictionary field, with ids 0, 1, 2, ... in field
// order; one record batch; end-of-stream marker (0xFFFFFFFF, 0). Each message is the continuation token
// 0xFFFFFFFF, the int32 metadata length, the flatbuffer metadata (version V5) padded so that the body starts
// on a 64-byte boundary of the stream, then the body, every buffer padded to 64 bytes. No compression.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pelvaro/arrow/error.hpp"
#include "pelvaro/arrow/record_batch.hpp"

namespace pelvaro::arrow {

// One contiguous piece of output, like struct iovec.
struct IoSegment {
    const std::uint8_t* data;
    std::size_t size;
};

class IpcStream {
  public:
    IpcStream();
    ~IpcStream();
    IpcStream(IpcStream&&) noexcept;
    IpcStream& operator=(IpcStream&&) noexcept;
    IpcStream(const IpcStream&) = delete;
    IpcStream& operator=(const IpcStream&) = delete;

    static ArrowResult<IpcStream> encode(RecordBatchPtr batch);
    // Encodes into this object, reusing its storage (the egress path keeps one per connection).
    // On error the object is left empty.
    ArrowResult<void> assign(RecordBatchPtr batch);
    // Drops the segments and the hold on the batch.
    void clear() noexcept;

    // Valid while this object lives and is not reassigned; it holds the batch, and so its buffers, alive.
    std::span<const IoSegment> segments() const noexcept { return segments_; }
    // Total bytes of the stream (the sum of the segment sizes), known before anything is written.
    std::uint64_t size() const noexcept { return size_; }
    const RecordBatchPtr& batch() const noexcept { return batch_; }

    // Appends the stream's bytes to a memory sink.
    void append_to(std::vector<std::uint8_t>& sink) const;
    // Writes the whole stream to a blocking descriptor (see write_segments).
    ArrowResult<void> write_to(int fd) const;

  private:
    struct Scratch;  // reused working storage, and the last schema message

    RecordBatchPtr batch_;
    std::vector<std::uint8_t> meta_;  // message prefixes, flatbuffers, padding and the end marker
    std::vector<IoSegment> segments_;
    std::uint64_t size_ = 0;
    std::unique_ptr<Scratch> scratch_;
};

// Writes all segments to a blocking descriptor, resuming after partial writes and EINTR. Sockets are written
// with MSG_NOSIGNAL (a closed peer is an EPIPE error, never SIGPIPE), other descriptors with writev.
// An error names the errno.
ArrowResult<void> write_segments(int fd, std::span<const IoSegment> segments);

}  // namespace pelvaro::arrow
