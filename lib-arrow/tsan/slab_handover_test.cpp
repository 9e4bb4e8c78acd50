// The egress side reads batches and lets them go on its own thread while the consumer keeps cutting batches
// and reusing slabs. Run under ThreadSanitizer: a slab reused without synchronising with the release of the
// last batch over it shows up as a race between the egress reads and the consumer's writes.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "pelvaro/buffers/batch.hpp"

namespace pelvaro::buffers {
namespace {

// Single-producer single-consumer hand-over. The egress side frees a slot before it reads the batch, so the
// queue itself orders nothing between those reads and the consumer's later writes.
class Handover {
  public:
    bool push(arrow::RecordBatchPtr b) {
        const std::size_t h = head_.load(std::memory_order_relaxed);
        if (h - tail_.load(std::memory_order_acquire) == slots_.size()) return false;
        slots_[h % slots_.size()] = std::move(b);
        head_.store(h + 1, std::memory_order_release);
        return true;
    }
    arrow::RecordBatchPtr pop() {
        const std::size_t t = tail_.load(std::memory_order_relaxed);
        if (head_.load(std::memory_order_acquire) == t) return nullptr;
        arrow::RecordBatchPtr b = std::move(slots_[t % slots_.size()]);
        tail_.store(t + 1, std::memory_order_release);
        return b;
    }

  private:
    std::array<arrow::RecordBatchPtr, SLABS_PER_BUFFER> slots_;
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
};

std::int64_t sum_ints(const arrow::RecordBatch& b) {
    const auto& ints = b.column(7);
    std::int64_t sum = 0;
    for (std::int64_t i = 0; i < b.num_rows(); ++i) {
        if (ints->is_valid(i)) sum += ints->value<std::int64_t>(i);
    }
    return sum;
}

// The egress side takes a whole round of batches off the queue first and only then reads and releases them,
// so nothing but the release of the batches themselves orders those reads before the consumer reuses a slab.
TEST(SlabHandover, ReusedSlabsNeverRaceWithEgressReads) {
    constexpr int kRound = static_cast<int>(SLABS_PER_BUFFER) - 1;
    constexpr int kRounds = 12;
    auto made = new_category_buffer(64, "b");
    ASSERT_TRUE(made.ok());
    HierarchyBuffer buf = std::move(made).value();
    Handover queue;
    std::int64_t egress_sum = 0;

    std::thread egress([&] {
        std::vector<arrow::RecordBatchPtr> held;
        for (int round = 0; round < kRounds; ++round) {
            while (held.size() < static_cast<std::size_t>(kRound)) {
                if (auto b = queue.pop()) {
                    held.push_back(std::move(b));
                } else {
                    std::this_thread::yield();
                }
            }
            for (auto& b : held) {
                egress_sum += sum_ints(*b);
                b.reset();
            }
            held.clear();
        }
    });

    std::int64_t expected = 0;
    std::uint32_t v = 0;
    for (int cut = 0; cut < kRound * kRounds;) {
        for (int r = 0; r < 8; ++r) {
            sparkplug::SparkplugMetric m;
            ++v;
            if (v % 2 == 0) {
                m.value = static_cast<double>(v);
            } else {
                m.value = v;
            }
            if (append_metric_row(buf, "t", m, "m", 0, 0, 0) && v % 2 == 1) expected += v;
        }
        auto batch = extract_batch(buf);
        ASSERT_TRUE(batch.ok());
        if (!batch->has_value()) {
            std::this_thread::yield();
            continue;
        }
        while (!queue.push(**batch)) std::this_thread::yield();
        ++cut;
    }
    egress.join();
    auto last = extract_batch(buf);
    ASSERT_TRUE(last.ok());
    if (last->has_value()) egress_sum += sum_ints(***last);
    EXPECT_EQ(egress_sum, expected);
}

}  // namespace
}  // namespace pelvaro::buffers
