#include "pelvaro/engine/birth_aliases.hpp"

#include "pelvaro/log/line.hpp"
#include "pelvaro/sparkplug/topic.hpp"
#include "pelvaro/subscriber/alias_correction.hpp"

namespace pelvaro::engine {

void process_birth_aliases(std::uint32_t lane, const LaneIdentityCell& identity,
                           subscriber::SparkplugSharedState& state, EgressProducer& egress,
                           std::string_view topic, std::span<const std::uint8_t> payload) {
    const auto id = identity.load();
    // The decoder has already reported a payload that cannot be read. Any BIRTH answers a rebirth request,
    // with aliases or without.
    auto scanned = sparkplug::scan_payload(payload);
    const auto pairs = scanned ? sparkplug::birth_metrics(*scanned) : std::vector<sparkplug::BirthAlias>{};
    if (pairs.empty()) {
        subscriber::note_birth_without_aliases(state, id->key_prefix, topic);
        return;
    }
    const auto corrections = subscriber::register_birth_aliases(state, id->key_prefix, topic, pairs);
    if (corrections.empty()) return;

    // A correction that does not leave this thread puts the node back in pending, so its next BIRTH
    // brings the correction again.
    auto batch = subscriber::build_alias_correction_batch(corrections);
    if (!batch) {
        log::linef("[lane=%u] alias-correction batch build failed: %s", lane,
                   batch.error().to_string().c_str());
        subscriber::restore_pending_rebirth(state, id->key_prefix, topic);
        return;
    }
    ipc::EgressBatch entry{.namespace_ = id->namespace_,
                           .batch = std::move(batch).value(),
                           .sorted = true,
                           .alias_correction = true,
                           .category = sparkplug::ds_data};
    if (!egress_push(egress, std::move(entry))) {
        log::linef("[lane=%u] alias-correction dropped (egress full) — will retry on next BIRTH", lane);
        subscriber::restore_pending_rebirth(state, id->key_prefix, topic);
    }
}

}  // namespace pelvaro::engine
