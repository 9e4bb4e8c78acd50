// The converter's forms work on a parsed document and produce a borrowed view of the payload they
// build (names and texts point into the payload, the document or the workspace). The view is then
// either encoded straight into the result buffer or turned into an owning Payload record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.hpp"
#include "pelvaro/json/coerce.hpp"
#include "pelvaro/json/payload.hpp"

namespace pelvaro::json::detail {

struct MetricView {
    std::string_view name;
    CoercedValue value;
    std::optional<std::uint64_t> alias;
    std::optional<std::uint64_t> timestamp;
    std::optional<std::uint64_t> quality_code;  // becomes the "qualityCode" property
};

struct PayloadView {
    std::uint64_t timestamp = 0;
    std::optional<std::uint64_t> seq;
    std::span<const MetricView> metrics;
    std::uint8_t kind = 2;
};

struct SortEntry {
    std::string_view key;
    std::uint32_t value = 0;  // node index
    std::uint32_t pos = 0;    // position in document order
    std::string_view hint;    // properties form
    bool dropped = false;     // properties form: replaced by a later member of the same key
};

// Working memory of one thread; cleared, never shrunk (except after unusually large payloads).
struct Workspace {
    Document doc;
    std::vector<MetricView> metrics;
    std::vector<SortEntry> entries;
    std::vector<std::uint32_t> order;
    std::string path;
    std::string names;
    std::vector<std::uint32_t> name_offsets;

    void reset() {
        metrics.clear();
        entries.clear();
        order.clear();
        path.clear();
        names.clear();
        name_offsets.clear();
    }
};

using FormOutcome = Result<PayloadView, ConvertFailure>;

// JSON object forms: ws.doc must hold the parsed payload.
FormOutcome flat_metric_form(Workspace& ws, std::string_view topic);
FormOutcome properties_form(Workspace& ws);
FormOutcome asset_info_form(Workspace& ws);
FormOutcome sparkplug_json_form(Workspace& ws, std::string_view payload);
FormOutcome generic_object_form(Workspace& ws);
FormOutcome plain_text_form(Workspace& ws, std::string_view topic, std::string_view payload);

// The last 6 bytes of the topic are ".props".
bool is_props_topic(std::string_view topic) noexcept;

std::size_t view_encoded_len(const PayloadView& p) noexcept;
// Appends the encoding; byte for byte what encode_payload writes for to_payload(p).
void encode_view(const PayloadView& p, ByteBuffer& out);
Payload to_payload(const PayloadView& p);

// Known keys of an object: index of each key's value node, 0 when absent (the root is never a member).
// Fails on a known key given twice, and, when reject_unknown is set, on any other key.
template <std::size_t N>
bool collect_keys(const Document& doc, std::uint32_t obj, const std::array<std::string_view, N>& keys,
                  std::array<std::uint32_t, N>& found, bool reject_unknown = false) {
    found.fill(0);
    bool ok = true;
    for_each_member(doc, obj, [&](const Member& m) {
        for (std::size_t k = 0; k < N; ++k) {
            if (m.key == keys[k]) {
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
