// Decoders of several lanes read node alias maps while BIRTHs on other lanes replace them and mqtt threads
// drain rebirth requests.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/engine/birth_aliases.hpp"
#include "pelvaro/subscriber/decode.hpp"

namespace pelvaro::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends one metric entry: a marker byte and a one-byte length, then a body holding the optional
// name (marker, one-byte length, text), the alias and a fixed trailing pair. Lengths are single
// bytes, so every name and body here stays short.
void put_metric(Bytes& p, std::uint8_t alias, std::string_view name) {
    Bytes body;
    // An empty name is left out, which gives an alias-only DATA metric that must be resolved
    // through the node's alias map.
    if (!name.empty()) {
        body = {0x0A, static_cast<std::uint8_t>(name.size())};
        body.insert(body.end(), name.begin(), name.end());
    }
    body.insert(body.end(), {0x10, alias, 0x50, 0x01});
    p.insert(p.end(), {0x12, static_cast<std::uint8_t>(body.size())});
    p.insert(p.end(), body.begin(), body.end());
}

TEST(SparkplugStateThreads, DecodersReadMapsWhileBirthsReplaceThem) {
    // The one state shared by all three decoder threads, the BIRTH thread and the drain thread. It
    // is where the threads race.
    const auto state = std::make_shared<subscriber::SparkplugSharedState>();
    constexpr int kNodes = 4, kDecoders = 3, kMessages = 400, kBirths = 150;
    std::atomic<bool> births_done{false};
    std::atomic<int> bad_names{0};

    // DATA payload: aliases 0 through 7 with no names.
    Bytes data = {0x08, 0x01};
    for (std::uint8_t a = 0; a < 8; ++a) put_metric(data, a, "");
    // Marked names make the DATA lanes queue rebirth requests that the mqtt side drains.
    Bytes marked = data;
    put_metric(marked, 9, "__korvo_alias::9");

    std::vector<std::thread> threads;
    for (int d = 0; d < kDecoders; ++d) {
        // Each decoder has its own buffer but the shared state. (i + d) % kNodes spreads the
        // decoders over the nodes: at i = 0, decoder 0 reads E0 and decoder 1 reads E1.
        threads.emplace_back([&, d] {
            auto made = buffers::new_category_buffer(64, "b");
            ASSERT_TRUE(made.ok());
            auto buf = std::move(made).value();
            buf.sparkplug_state = state;
            for (int i = 0; i < kMessages; ++i) {
                const std::string topic = "spBv1.0/G/NDATA/E" + std::to_string((i + d) % kNodes);
                (void)subscriber::decode_payload(buf, topic, i % 5 == 0 ? marked : data, i);
                // Cleared after each message, so the next message's rebirth flag starts from zero.
                if (buf.needs_rebirth != 0) subscriber::queue_rebirth_request(*state, "b", topic);
                buf.needs_rebirth = 0;
                // Past 40 rows the buffer is cut into a batch, and the names dictionary of column
                // 5 is checked.
                if (buf.row_count() > 40) {
                    auto cut = buffers::extract_batch(buf);
                    ASSERT_TRUE(cut.ok() && cut->has_value());
                    const auto& names = *(**cut)->column(5)->dictionary();
                    for (std::int64_t k = 0; k < names.length(); ++k) {
                        const auto n = names.string_value(k);
                        // A name from some BIRTH ("n<gen>a<alias>"), alias digits, or the mark.
                        if (!(n.starts_with("n") || (n.size() == 1 && n[0] >= '0' && n[0] <= '9') ||
                              n.starts_with("__korvo_alias::"))) {
                            // Any other name could only come from a map read while it was being
                            // replaced.
                            ++bad_names;
                        }
                    }
                }
            }
        });
    }
    // Generation g names aliases 0 to 9 "n<g>a<alias>" and replaces the map of node g % 4, while
    // the decoders read it.
    threads.emplace_back([&] {
        LaneIdentityCell identity(LaneIdentity{"ns", "b"});
        // A small egress channel for what process_birth_aliases emits. Emptying it after every
        // BIRTH keeps it from staying full.
        auto ends = std::move(make_egress_channel(8)).value();
        for (int g = 0; g < kBirths; ++g) {
            Bytes birth = {0x08, 0x01};
            std::vector<std::string> names;
            for (std::uint8_t a = 0; a < 10; ++a)
                names.push_back("n" + std::to_string(g) + "a" + std::to_string(a));
            for (std::uint8_t a = 0; a < 10; ++a) put_metric(birth, a, names[a]);
            ::testing::internal::CaptureStderr();  // full-queue lines
            process_birth_aliases(1, identity, *state, ends.producer,
                                  "spBv1.0/G/NBIRTH/E" + std::to_string(g % kNodes), birth);
            (void)::testing::internal::GetCapturedStderr();
            while (egress_pop(ends.consumer)) {
            }
        }
        births_done = true;
    });
    // Drains rebirth requests while the decoders queue them, and stops once the last BIRTH is
    // done.
    threads.emplace_back([&] {
        while (!births_done.load()) (void)subscriber::drain_rebirth_requests(*state, "b");
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad_names.load(), 0);
}

}  // namespace
}  // namespace pelvaro::engine
