// A minimal, strict walker over an encoded stream for the tests: it checks the framing of every message and
// reads the few metadata fields the tests look at, straight from the flatbuffer tables.
#pragma once

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pelvaro::arrow::testing {

struct alignas(8) LongPair {
    std::int64_t a;
    std::int64_t b;
};

struct WalkedMessage {
    std::size_t offset = 0;  // of the continuation token in the stream
    std::uint32_t meta_length = 0;
    std::int16_t version = 0;
    std::uint8_t header_type = 0;  // 1 schema, 2 dictionary batch, 3 record batch
    std::int64_t body_length = 0;
    std::int64_t dictionary_id = -1;      // dictionary batches
    std::vector<std::int64_t> field_ids;  // schema: dictionary id per field, -1 for plain fields
    std::int64_t rows = -1;               // record and dictionary batches
    std::vector<LongPair> nodes;          // length, null count
    std::vector<LongPair> buffers;        // offset, length within the body
    const std::uint8_t* body = nullptr;
};

// Walks messages until the end-of-stream marker, which must be the last 8 bytes.
inline std::vector<WalkedMessage> walk(const std::vector<std::uint8_t>& s) {
    using flatbuffers::Table;
    std::vector<WalkedMessage> out;
    std::size_t at = 0;
    while (true) {
        EXPECT_LE(at + 8, s.size());
        if (at + 8 > s.size()) return out;
        std::uint32_t token;
        std::uint32_t len;
        std::memcpy(&token, &s[at], 4);
        std::memcpy(&len, &s[at + 4], 4);
        EXPECT_EQ(token, 0xFFFFFFFFu) << "continuation token at " << at;
        if (len == 0) {
            EXPECT_EQ(at + 8, s.size()) << "bytes after the end-of-stream marker";
            return out;
        }
        WalkedMessage m;
        m.offset = at;
        m.meta_length = len;
        EXPECT_LE(at + 8 + len, s.size());
        if (at + 8 + len > s.size()) return out;
        const auto* root = flatbuffers::GetRoot<Table>(&s[at + 8]);
        m.version = root->GetField<std::int16_t>(4, 0);
        m.header_type = root->GetField<std::uint8_t>(6, 0);
        m.body_length = root->GetField<std::int64_t>(10, 0);
        const auto* header = root->GetPointer<const Table*>(8);
        auto read_batch = [&m](const Table* rb) {
            m.rows = rb->GetField<std::int64_t>(4, 0);
            if (const auto* v = rb->GetPointer<const flatbuffers::Vector<const LongPair*>*>(6)) {
                for (const LongPair* p : *v) m.nodes.push_back(*p);
            }
            if (const auto* v = rb->GetPointer<const flatbuffers::Vector<const LongPair*>*>(8)) {
                for (const LongPair* p : *v) m.buffers.push_back(*p);
            }
        };
        if (m.header_type == 1) {
            const auto* fields =
                header->GetPointer<const flatbuffers::Vector<flatbuffers::Offset<Table>>*>(6);
            for (const Table* f : *fields) {
                const auto* d = f->GetPointer<const Table*>(12);
                m.field_ids.push_back(d ? d->GetField<std::int64_t>(4, 0) : -1);
            }
        } else if (m.header_type == 2) {
            m.dictionary_id = header->GetField<std::int64_t>(4, 0);
            read_batch(header->GetPointer<const Table*>(6));
        } else if (m.header_type == 3) {
            read_batch(header);
        }
        at += 8 + len;
        m.body = s.data() + at;
        at += static_cast<std::size_t>(m.body_length);
        out.push_back(std::move(m));
    }
}

}  // namespace pelvaro::arrow::testing
