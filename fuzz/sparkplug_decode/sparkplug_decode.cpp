// Sparkplug B payloads from the network: the wire reader, the BIRTH alias reader and decode_payload into a
// real category buffer. Besides the sanitizers it checks that every text and byte value handed on lies
// inside the payload, that stored strings are bytes of the payload, and that decode_payload (one pass for the
// usual payload) leaves a buffer exactly as its two passes alone do.
// Run: scripts/fuzz 300 sparkplug_decode
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>
#include <string_view>

#include "pelvaro/arrow/ipc.hpp"
#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/subscriber/decode.hpp"
#include "pelvaro/subscriber/sparkplug_state.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace {

using namespace pelvaro;

void check_inside(std::span<const std::uint8_t> payload, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    if (n == 0) return;
    if (b < payload.data() || b + n > payload.data() + payload.size()) std::abort();
}

void check_metric(std::span<const std::uint8_t> payload, const sparkplug::SparkplugMetric& m) {
    if (m.name) {
        check_inside(payload, m.name->data(), m.name->size());
        if (!utf8::valid(*m.name)) std::abort();
    }
    if (const auto* s = std::get_if<std::string_view>(&m.value)) {
        check_inside(payload, s->data(), s->size());
        if (!utf8::valid(*s)) std::abort();
    }
    if (const auto* b = std::get_if<sparkplug::MetricBytes>(&m.value))
        check_inside(payload, b->data.data(), b->data.size());
    if (const auto* b = std::get_if<sparkplug::MetricDataSet>(&m.value))
        check_inside(payload, b->data.data(), b->data.size());
    if (const auto* b = std::get_if<sparkplug::MetricTemplate>(&m.value))
        check_inside(payload, b->data.data(), b->data.size());
}

bool occurs_in(std::span<const std::uint8_t> payload, std::string_view s) {
    if (s.empty()) return true;
    return memmem(payload.data(), payload.size(), s.data(), s.size()) != nullptr;
}

std::vector<std::uint8_t> ipc_bytes(buffers::HierarchyBuffer& buf) {
    std::vector<std::uint8_t> out;
    auto cut = buffers::extract_batch(buf);
    if (!cut) std::abort();
    if (!cut->has_value()) return out;
    auto stream = arrow::IpcStream::encode(**cut);
    if (!stream) std::abort();
    stream->append_to(out);
    return out;
}

struct World {
    std::shared_ptr<subscriber::SparkplugSharedState> state =
        std::make_shared<subscriber::SparkplugSharedState>();
    buffers::HierarchyBuffer buffer = std::move(buffers::new_category_buffer(64, "fuzz")).value();
    // Fed every input, one through decode_payload and one through the two passes alone, and compared; cut
    // only now and then, so a message taken back lands among rows of earlier ones.
    buffers::HierarchyBuffer usual = std::move(buffers::new_category_buffer(64, "fuzz")).value();
    buffers::HierarchyBuffer two_passes = std::move(buffers::new_category_buffer(64, "fuzz")).value();
    World() { buffer.sparkplug_state = usual.sparkplug_state = two_passes.sparkplug_state = state; }
};

void compare_ways(World& w, std::string_view topic, std::span<const std::uint8_t> payload) {
    const auto a = subscriber::decode_payload(w.usual, topic, payload, 1);
    const auto b = subscriber::detail::decode_in_two_passes(
        w.two_passes, topic, payload, 1, subscriber::detail::message_alias_map(w.two_passes, topic));
    if (a != b || w.usual.needs_rebirth != w.two_passes.needs_rebirth ||
        w.usual.row_count() != w.two_passes.row_count() || w.usual.min_ts != w.two_passes.min_ts ||
        w.usual.max_ts != w.two_passes.max_ts || w.usual.sorted != w.two_passes.sorted) {
        std::abort();
    }
    if (w.usual.row_count() > 40 || (!payload.empty() && payload.back() % 8 == 0)) {
        if (ipc_bytes(w.usual) != ipc_bytes(w.two_passes)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    const std::span<const std::uint8_t> payload(data, size);
    const std::string_view topic = size > 0 && (data[0] & 1) ? "spBv1.0/G/NBIRTH/E" : "spBv1.0/G/DDATA/E/d";

    for (std::size_t at = 0; at < size && at < 16; ++at) {
        auto v = sparkplug::read_varint(payload, at);
        if (v && (v->next <= at || v->next > size || v->next - at > 10)) std::abort();
    }
    (void)sparkplug::read_payload_header(payload);
    sparkplug::MetricReader reader(payload);
    sparkplug::SparkplugMetric m;
    while (reader.next(m)) check_metric(payload, m);

    if (auto scanned = sparkplug::scan_payload(payload)) {
        for (const auto body : scanned->metric_bodies) check_inside(payload, body.data(), body.size());
        const auto pairs = sparkplug::birth_metrics(*scanned);
        for (const auto& p : pairs) check_inside(payload, p.name.data(), p.name.size());
        if (topic.find("BIRTH") != std::string_view::npos && !pairs.empty()) {
            (void)subscriber::register_birth_aliases(*world.state, "fuzz", topic, pairs);
        }
    }

    compare_ways(world, topic, payload);

    auto& buf = world.buffer;
    const auto rows = subscriber::decode_payload(buf, topic, payload, 1);
    if (rows > buf.row_count()) std::abort();
    if (buf.row_count() > 0) {
        auto cut = buffers::extract_batch(buf);
        if (!cut) std::abort();
        if (cut->has_value()) {
            const auto& b = ***cut;
            for (std::size_t c = 0; c < b.num_columns(); ++c) {
                const auto& name = b.schema()->field(c).name;
                if (name != "value_string" && name != "value_bytes") continue;
                const auto& a = b.column(c);
                for (std::int64_t i = 0; i < a->length(); ++i) {
                    if (a->is_null(i)) continue;
                    // Rows of this message hold bytes of this payload (earlier ones were cut before).
                    if (!occurs_in(payload, a->string_value(i))) std::abort();
                    if (name == "value_string" && !utf8::valid(a->string_value(i))) std::abort();
                }
            }
        }
    }
    return 0;
}
