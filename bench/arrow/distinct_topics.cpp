// Memory of a lane buffer fed topics and metric names that never repeat (a counter in every topic), flushed
// like the tick flush: cut a batch every 10,000 rows, then let dictionaries past their bounds start afresh.
// Prints resident memory and the dictionaries' sizes at each million rows. Run by hand:
//   distinct_topics [millions=4] [unbounded]
// "unbounded" lifts the bounds, so the dictionaries only grow.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "pelvaro/buffers/batch.hpp"
#include "pelvaro/buffers/hierarchy_buffer.hpp"

namespace {

long rss_kib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pelvaro::buffers;
    const long millions = argc > 1 ? std::atol(argv[1]) : 4;
    const bool unbounded = argc > 2 && std::strcmp(argv[2], "unbounded") == 0;
    auto made = new_category_buffer(SLAB_ROWS, "broker-a");
    if (!made) return 1;
    HierarchyBuffer buf = std::move(made).value();
    if (unbounded) {
        buf.dictionary_bounds = {std::numeric_limits<std::size_t>::max(),
                                 std::numeric_limits<std::size_t>::max()};
    }
    pelvaro::sparkplug::SparkplugMetric metric;
    metric.value = 1.5;
    const long base = rss_kib();
    std::printf("bounds: %s; resident after the buffer was built: %ld MiB\n", unbounded ? "none" : "default",
                base / 1024);
    std::string topic, name;
    std::size_t restarts = 0;
    for (long i = 1; i <= millions * 1'000'000; ++i) {
        topic = "spBv1.0/Plant1/DDATA/Edge" + std::to_string(i) + "/Device";
        name = "Line/Counter" + std::to_string(i);
        if (!append_metric_row(buf, topic, metric, name, 0, 0, 0)) return 2;
        if (i % 10'000 == 0) {
            if (!extract_batch(buf)) return 3;  // the batch goes at once, as if sent
            restarts += restart_full_dictionaries(buf).size();
        }
        if (i % 1'000'000 == 0) {
            std::printf(
                "%ld M rows: resident +%ld MiB; topic dictionary %zu texts, %zu KiB; metric_name "
                "dictionary %zu texts, %zu KiB; %zu restarts\n",
                i / 1'000'000, (rss_kib() - base) / 1024, buf.topic_dict.size(),
                buf.topic_dict.text_bytes() / 1024, buf.metric_name_dict.size(),
                buf.metric_name_dict.text_bytes() / 1024, restarts);
            std::fflush(stdout);
        }
    }
    return 0;
}
