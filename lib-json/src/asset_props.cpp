// Properties and asset-information forms: objects that describe a thing rather than a measurement.
#include <algorithm>

#include "forms.hpp"

namespace pelvaro::json::detail {

namespace {

ConvertFailure shape(std::string_view what) {
    return ConvertFailure{ConvertError::wrong_shape, what};
}

// A property value: {"type": "...", "value": ...} or ["type", value].
bool property_value(const Document& doc, std::uint32_t idx, std::string_view& hint, std::uint32_t& value) {
    const Node& n = doc.node(idx);
    std::uint32_t type = 0;
    value = 0;
    if (n.type == JsonType::object) {
        static constexpr std::array<std::string_view, 2> kKeys = {"type", "value"};
        std::array<std::uint32_t, 2> at{};
        if (!collect_keys(doc, idx, kKeys, at)) return false;
        type = at[0];
        value = at[1];
    } else if (n.type == JsonType::array && n.count == 2) {
        type = idx + 1;
        value = doc.node(type).end;
    } else {
        return false;
    }
    return read_string(doc, type, false, hint) == Field::present && value != 0;
}

}  // namespace

FormOutcome properties_form(Workspace& ws) {
    const Document& doc = ws.doc;
    if (doc.node(0).type != JsonType::object) return err(shape("properties"));
    bool ok = true;
    for_each_member(doc, 0, [&](const Member& m) {
        SortEntry e{m.key, 0, {}, false};
        ok = property_value(doc, m.value, e.hint, e.value);
        if (ok) ws.entries.push_back(e);
        return ok;
    });
    if (!ok) return err(shape("property"));

    // A repeated key: the later member's value replaces the earlier one, which keeps its place.
    if (ws.entries.size() > 1) {
        ws.order.resize(ws.entries.size());
        for (std::uint32_t i = 0; i < ws.order.size(); ++i) ws.order[i] = i;
        std::sort(ws.order.begin(), ws.order.end(), [&](std::uint32_t a, std::uint32_t b) {
            const std::string_view ka = ws.entries[a].key;
            const std::string_view kb = ws.entries[b].key;
            return ka < kb || (ka == kb && a < b);
        });
        for (std::size_t i = 0; i < ws.order.size();) {
            std::size_t j = i + 1;
            while (j < ws.order.size() && ws.entries[ws.order[j]].key == ws.entries[ws.order[i]].key) ++j;
            if (j - i > 1) {
                SortEntry& first = ws.entries[ws.order[i]];
                const SortEntry& last = ws.entries[ws.order[j - 1]];
                first.value = last.value;
                first.hint = last.hint;
                for (std::size_t k = i + 1; k < j; ++k) ws.entries[ws.order[k]].dropped = true;
            }
            i = j;
        }
    }

    for (const SortEntry& e : ws.entries) {
        if (e.dropped) continue;
        auto coerced = coerce_value(doc.value(e.value), e.hint);
        if (!coerced) return err(coerced.error());
        MetricView& m = ws.new_metric();
        m.name = e.key;
        m.value = *coerced;
    }
    return PayloadView{0, std::uint64_t{0}, ws.metrics(), 0};
}

FormOutcome asset_info_form(Workspace& ws) {
    const Document& doc = ws.doc;
    // In the order the metrics are emitted; `text` keys take strings only, the others any scalar.
    static constexpr std::array<std::string_view, 10> kKeys = {
        "id",         "name",         "description", "parentId",  "criticalityId",
        "locationId", "serialNumber", "createdAt",   "updatedAt", "creatorId"};
    static constexpr std::array<bool, 10> kText = {false, true, true, false, false,
                                                   false, true, true, true,  false};
    std::array<std::uint32_t, 10> at{};
    // Every member must be an asset key: an object that merely shares a key such as "id" is a
    // measurement, and taking it here would drop its other members.
    if (doc.node(0).type != JsonType::object || !collect_keys(doc, 0, kKeys, at, true)) {
        return err(shape("asset information"));
    }
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
        if (at[k] == 0) continue;
        const Node& n = doc.node(at[k]);
        if (n.type == JsonType::null) continue;
        if (kText[k] && n.type != JsonType::string) return err(shape(kKeys[k]));
        auto coerced = coerce_value(doc.value(at[k]), std::nullopt);
        if (!coerced) continue;  // an array or object under an untyped key gives no metric
        MetricView& m = ws.new_metric();
        m.name = kKeys[k];
        m.value = *coerced;
    }
    if (ws.no_metrics()) return err(ConvertFailure{ConvertError::no_asset_fields, {}});
    return PayloadView{0, std::uint64_t{0}, ws.metrics(), 0};
}

}  // namespace pelvaro::json::detail
