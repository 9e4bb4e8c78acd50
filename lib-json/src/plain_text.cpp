// Plain-text payloads: a bare number, boolean or word becomes one metric named after the topic's last
// segment.
#include "byte_text.hpp"
#include "forms.hpp"

namespace pelvaro::json::detail {

FormOutcome plain_text_form(Workspace& ws, std::string_view topic, std::string_view payload) {
    // First, because it is what turns binary Sparkplug B payloads away: their first byte is a field tag
    // below 0x20. Text with such control characters is not a plain-text reading either.
    if (!is_plain_text(payload)) return err(ConvertFailure{ConvertError::payload_not_text, {}});
    if (!is_valid_utf8(topic)) return err(ConvertFailure{ConvertError::invalid_topic_utf8, {}});

    const std::size_t slash = topic.rfind('/');
    MetricView m;
    m.name = slash == std::string_view::npos ? topic : topic.substr(slash + 1);

    std::string_view text = trim_unicode_space(payload);
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
        return err(ConvertFailure{ConvertError::looks_like_json, {}});
    }
    CoercedValue& v = m.value;
    if (auto i = parse_i64(text)) {
        v.datatype = datatype::int64;
        v.member = ValueMember::long_value;
        v.long_value = static_cast<std::uint64_t>(*i);
    } else if (auto d = parse_float_text(text)) {
        v.datatype = datatype::float64;
        v.member = ValueMember::double_value;
        v.double_value = *d;
    } else if (iequals_ascii(text, "true") || iequals_ascii(text, "false")) {
        v.datatype = datatype::boolean;
        v.member = ValueMember::boolean_value;
        v.boolean_value = text.size() == 4;
    } else {
        while (!text.empty() && text.front() == '"') text.remove_prefix(1);
        while (!text.empty() && text.back() == '"') text.remove_suffix(1);
        while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
        while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
        v.datatype = datatype::string;
        v.member = ValueMember::string_value;
        v.set_borrowed(text);
    }
    ws.new_metric() = m;
    return PayloadView{0, std::uint64_t{0}, ws.metrics(), 2};
}

}  // namespace pelvaro::json::detail
