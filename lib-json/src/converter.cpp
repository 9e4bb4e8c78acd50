#include "pelvaro/json/converter.hpp"

#include <new>

#include "forms.hpp"
#include "pelvaro/sparkplug/topic.hpp"

namespace pelvaro::json {

namespace {

using detail::FormOutcome;
using detail::PayloadView;
using detail::Workspace;

// Working memory is kept per thread between payloads and dropped after a large one, whose tape
// (about 24 bytes per JSON value) would otherwise stay reserved for the life of the thread. Leaf
// names grow with the output rather than the input (a long key above many leaves is repeated in
// every name), so their buffer is judged by its own size.
constexpr std::size_t kKeepAfterPayloadBytes = std::size_t{64} << 10;

std::optional<ConvertedPayload> encode(const FormOutcome& r) {
    if (!r) return std::nullopt;
    const PayloadView& view = *r;
    ConvertedPayload out;
    out.kind = view.kind;
    const std::size_t len = detail::view_encoded_len(view);
    if (len > out.bytes.max_size()) return std::nullopt;
    out.bytes.reserve(len);  // exact: one allocation, never grown
    detail::encode_view(view, len, out.bytes);
    return out;
}

std::optional<ConvertedPayload> json_forms(Workspace& ws, std::string_view topic, std::string_view payload) {
    // One parse serves every form: they differ only in how they read the document.
    if (!ws.doc.parse(payload)) return std::nullopt;
    ws.reset();
    if (auto r = detail::flat_metric_form(ws, topic)) return encode(r);
    if (detail::is_props_topic(topic)) {
        ws.reset();
        if (auto r = detail::properties_form(ws)) return encode(r);
    }
    ws.reset();
    if (auto r = detail::asset_info_form(ws)) return encode(r);
    ws.reset();
    if (auto r = detail::sparkplug_json_form(ws, payload)) return encode(r);  // a parsed payload is UTF-8
    ws.reset();
    return encode(detail::generic_object_form(ws));
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

FormResult to_result(const FormOutcome& r) {
    if (!r) return err(r.error());
    return detail::to_payload(*r);
}

template <class Form>
FormResult run_json_form(std::string_view payload, Form&& form) {
    Workspace ws;
    if (!ws.doc.parse(payload)) return err(ConvertFailure{ConvertError::malformed_json, {}});
    return to_result(form(ws));
}

}  // namespace

std::optional<ConvertedPayload> convert_json_payload(std::string_view topic, std::string_view payload) {
    if (payload.empty()) return std::nullopt;
    if (sparkplug::classify_topic(topic) == sparkplug::ds_states) return std::nullopt;
    std::size_t i = 0;
    while (i < payload.size() && (payload[i] == ' ' || payload[i] == '\t' || payload[i] == '\n' ||
                                  payload[i] == '\f' || payload[i] == '\r')) {
        ++i;
    }
    thread_local Workspace ws;
    try {
        ws.reset();
        std::optional<ConvertedPayload> out = (i < payload.size() && payload[i] == '{')
                                                  ? json_forms(ws, topic, payload)
                                                  : encode(detail::plain_text_form(ws, topic, payload));
        if (payload.size() > kKeepAfterPayloadBytes || ws.names.size() > kKeepAfterPayloadBytes) {
            ws = Workspace{};
        }
        return out;
    } catch (const std::bad_alloc&) {
        ws = Workspace{};     // whatever it grew to before failing
        return std::nullopt;  // leave the payload as received
    }
}

std::optional<ConvertedPayload> convert_json_payload(std::span<const std::uint8_t> topic,
                                                     std::span<const std::uint8_t> payload) {
    return convert_json_payload(as_text(topic), as_text(payload));
}

FormResult convert_flat_metric(std::string_view payload, std::string_view topic) {
    return run_json_form(payload, [&](Workspace& ws) { return detail::flat_metric_form(ws, topic); });
}

FormResult convert_properties(std::string_view payload) {
    return run_json_form(payload, [](Workspace& ws) { return detail::properties_form(ws); });
}

FormResult convert_asset_info(std::string_view payload) {
    return run_json_form(payload, [](Workspace& ws) { return detail::asset_info_form(ws); });
}

FormResult convert_sparkplug_json(std::string_view payload) {
    return run_json_form(payload, [&](Workspace& ws) { return detail::sparkplug_json_form(ws, payload); });
}

FormResult convert_generic_object(std::string_view payload) {
    return run_json_form(payload, [](Workspace& ws) { return detail::generic_object_form(ws); });
}

FormResult convert_plain_text(std::string_view topic, std::string_view payload) {
    Workspace ws;
    return to_result(detail::plain_text_form(ws, topic, payload));
}

}  // namespace pelvaro::json
