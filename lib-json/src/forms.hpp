// The converter's forms work on a parsed document and produce a borrowed view of the payload they
// build (names and texts point into the payload, the document or the workspace). The view is then
// either encoded straight into the result buffer or turned into an owning Payload record.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_tape.hpp"
#include "pelvaro/json/coerce.hpp"
#include "pelvaro/sparkplug/payload.hpp"
#include "pelvaro/sparkplug/topic.hpp"

namespace pelvaro::json::detail {

struct MetricView {
    std::string_view name;
    CoercedValue value;
    std::optional<std::uint64_t> alias;
    std::optional<std::uint64_t> timestamp;
    std::optional<std::uint64_t> quality_code;  // becomes the "qualityCode" property
    mutable std::uint32_t body_len = 0;         // set by view_encoded_len, read by encode_view
};

struct PayloadView {
    std::uint64_t timestamp = 0;
    std::optional<std::uint64_t> seq;
    std::span<const MetricView> metrics;
    std::uint8_t kind = sparkplug::ds_data;
};

// A member of an object being flattened, ordered by key and then by position.
struct KeyEntry {
    std::string_view key;
    std::uint32_t value = 0;
    std::uint32_t pos = 0;
};

// A member of a properties object; kept in document order, so its index is its position.
struct SortEntry {
    std::string_view key;
    std::uint32_t value = 0;  // node index
    std::string_view hint;
    bool dropped = false;  // replaced by a later member of the same key
};

// Working memory of one thread; cleared, never shrunk (except after unusually large payloads).
struct Workspace {
    Document doc;
    std::vector<SortEntry> entries;
    std::vector<KeyEntry> keys;
    std::vector<std::uint32_t> order;
    // Scratch text of the generic walk: their size is their capacity, the walk tracks what is used.
    std::string path;
    std::string names;
    std::vector<std::uint32_t> name_offsets;

    // Metric slots are recycled rather than rebuilt: a fresh MetricView is large enough that zeroing
    // one per leaf shows up in the cost of a conversion.
    MetricView& new_metric() {
        if (metric_count_ == metrics_.size()) {
            metrics_.emplace_back();
        } else {
            MetricView& m = metrics_[metric_count_];
            m.alias.reset();
            m.timestamp.reset();
            m.quality_code.reset();
        }
        return metrics_[metric_count_++];
    }
    std::span<MetricView> metrics() { return {metrics_.data(), metric_count_}; }
    bool no_metrics() const { return metric_count_ == 0; }

    void reset() {
        metric_count_ = 0;
        entries.clear();
        keys.clear();
        order.clear();
        name_offsets.clear();
    }

  private:
    std::vector<MetricView> metrics_;
    std::size_t metric_count_ = 0;
};

using FormOutcome = Result<PayloadView, ConvertFailure>;

// JSON object forms: ws.doc must hold the parsed payload.
FormOutcome flat_metric_form(Workspace& ws, std::string_view topic);
FormOutcome properties_form(Workspace& ws);
FormOutcome asset_info_form(Workspace& ws);
FormOutcome sparkplug_json_form(Workspace& ws, std::string_view payload);
FormOutcome generic_object_form(Workspace& ws);
FormOutcome plain_text_form(Workspace& ws, std::string_view topic, std::string_view payload);

// The untyped mapping straight from a document node (the generic walk's hot path); false for null,
// arrays and objects.
bool untyped_value(const Document& doc, std::uint32_t idx, CoercedValue& out);

// The last 6 bytes of the topic are ".props".
bool is_props_topic(std::string_view topic) noexcept;

// Also records each metric's body length for encode_view.
std::size_t view_encoded_len(const PayloadView& p) noexcept;
// Appends the encoding, len bytes as view_encoded_len(p) just returned; byte for byte what
// encode_payload writes for to_payload(p).
void encode_view(const PayloadView& p, std::size_t len, sparkplug::ByteBuffer& out);
sparkplug::Payload to_payload(const PayloadView& p);

// Names and texts are mostly short: fixed-size moves beat a call into memcpy.
inline void copy_bytes(char* dst, const char* src, std::size_t n) noexcept {
    if (n > 32) {
        std::memcpy(dst, src, n);
    } else if (n >= 16) {
        char head[16];
        char tail[16];
        std::memcpy(head, src, 16);
        std::memcpy(tail, src + n - 16, 16);
        std::memcpy(dst, head, 16);
        std::memcpy(dst + n - 16, tail, 16);
    } else if (n >= 8) {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
        std::memcpy(&head, src, 8);
        std::memcpy(&tail, src + n - 8, 8);
        std::memcpy(dst, &head, 8);
        std::memcpy(dst + n - 8, &tail, 8);
    } else if (n >= 4) {
        std::uint32_t head = 0;
        std::uint32_t tail = 0;
        std::memcpy(&head, src, 4);
        std::memcpy(&tail, src + n - 4, 4);
        std::memcpy(dst, &head, 4);
        std::memcpy(dst + n - 4, &tail, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
}

// Known keys of an object: index of each key's value node, 0 when absent (the root is never a member).
// Fails on a known key given twice, and, when reject_unknown is set, on any other key.
template <std::size_t N>
bool collect_keys(const Document& doc, std::uint32_t obj, const std::array<std::string_view, N>& keys,
                  std::array<std::uint32_t, N>& found, bool reject_unknown = false) {
    found.fill(0);
    bool ok = true;
    for_each_member(doc, obj, [&](const Member& m) {
        for (std::size_t k = 0; k < N; ++k) {
            // The length and the first byte settle most mismatches without a call to memcmp.
            const std::string_view key = keys[k];
            if (m.key.size() == key.size() && (key.empty() || m.key[0] == key[0]) && m.key == key) {
                if (found[k] != 0) ok = false;
                found[k] = m.value;
                return ok;
            }
        }
        if (reject_unknown) ok = false;
        return ok;
    });
    return ok;
}

// A non-negative JSON integer; null counts as absent only where allow_null says so.
enum class Field : std::uint8_t { absent, present, wrong };
Field read_u64(const Document& doc, std::uint32_t idx, bool allow_null, std::uint64_t& out);
Field read_string(const Document& doc, std::uint32_t idx, bool allow_null, std::string_view& out);

}  // namespace pelvaro::json::detail
