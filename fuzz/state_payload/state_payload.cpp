// STATE payloads (text or JSON-like) stored as rows of a category buffer, and the batch cut from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/buffers/hierarchy_buffer.hpp"
#include "pelvaro/buffers/state_payload.hpp"

namespace {

pelvaro::buffers::HierarchyBuffer& buffer() {
    static auto made = pelvaro::buffers::new_category_buffer(64, "fuzz");
    if (!made) std::abort();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& buf = buffer();
    const bool stored =
        pelvaro::buffers::parse_state_payload(buf, "spBv1.0/STATE/host", std::span(data, size), 1);
    if (stored) {
        // One row each time, so the buffer never fills up and every input reaches the parser.
        auto batch = pelvaro::buffers::extract_batch(buf);
        if (!batch || !*batch || (**batch)->num_rows() != 1) std::abort();
    }
    return 0;
}
