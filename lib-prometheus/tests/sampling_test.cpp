/*
 * Drives ScrapeSampler against a fake proc and sys tree written to a temporary directory, then
 * reads the gauges back from encode_metrics. FakeTree writes the files, and line_of extracts one
 * sample line. The test runs three scrapes in order and rewrites the tree between them. The second
 * scrape sees deltas against the first, and the third sees a vanished interface and process.
 */
#include "pelvaro/prometheus/sampling.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pelvaro/prometheus/metrics.hpp"

namespace pelvaro::prom {
namespace {

namespace fs = std::filesystem;

// A stat line for pid 7 with utime, vsize and rss at fields 14, 23 and 24; all other fields are
// fixed.
std::string stat_line(std::uint64_t utime, std::uint64_t vsize, std::uint64_t rss) {
    return "7 (fake) S 1 7 7 0 -1 0 0 0 0 0 " + std::to_string(utime) + " 0 0 0 20 0 1 0 100 " +
           std::to_string(vsize) + " " + std::to_string(rss) + " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

class FakeTree {
  public:
    // The pid in the directory name keeps concurrent test processes apart, and any leftover from
    // an earlier run is removed first.
    FakeTree() : root_(fs::temp_directory_path() / ("sampling-test-" + std::to_string(::getpid()))) {
        fs::remove_all(root_);
    }
    ~FakeTree() { fs::remove_all(root_); }
    void put(const std::string& rel, const std::string& text) const {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream(root_ / rel, std::ios::binary) << text;
    }
    // Writes all six statistics files of one interface; only rx_bytes and tx_packets vary, and the
    // rest are 0.
    void iface(const std::string& name, std::uint64_t rx_bytes, std::uint64_t tx_packets) const {
        const std::string d = "sys/class/net/" + name + "/statistics/";
        put(d + "rx_bytes", std::to_string(rx_bytes));
        put(d + "tx_bytes", "0");
        put(d + "rx_packets", "0");
        put(d + "tx_packets", std::to_string(tx_packets));
        put(d + "rx_errors", "0");
        put(d + "tx_errors", "0");
    }
    // Four identical cores, with the aggregate line at four times each count. cpus(100, 900)
    // followed by cpus(600, 1400) gives each core 500 more busy out of 1000, which is 50%.
    void cpus(std::uint64_t busy, std::uint64_t idle) const {
        std::string s = "cpu  " + std::to_string(4 * busy) + " 0 0 " + std::to_string(4 * idle) + " 0\n";
        for (int i = 0; i < 4; ++i) {
            s += "cpu" + std::to_string(i) + " " + std::to_string(busy) + " 0 0 " + std::to_string(idle) +
                 " 0\n";
        }
        put("proc/stat", s);
    }
    // proc and sys under the fake root, with the third root left empty.
    sysinfo::Roots roots() const { return {(root_ / "proc").string(), (root_ / "sys").string(), ""}; }
    fs::path root_;
};

// Returns the full line of one exact series (name plus labels), matched after a newline and before
// a space, or an empty string when absent.
std::string line_of(const std::string& text, const std::string& series) {
    const auto pos = text.find("\n" + series + " ");
    if (pos == std::string::npos) return "";
    return text.substr(pos + 1, text.find('\n', pos + 1) - pos - 1);
}

TEST(ScrapeSampling, GaugesFromFixtureTreeBetweenScrapes) {
    FakeTree t;
    // kB figures come out multiplied by 1024: 2000 kB is 2048000 bytes and 500 kB is 512000 bytes,
    // so used is 1536000.
    t.put("proc/meminfo", "MemTotal: 2000 kB\nMemAvailable: 500 kB\n");
    t.cpus(100, 900);
    t.put("proc/7/stat", stat_line(10, 4096, 2));
    t.iface("fx-eth0", 5000, 10);
    t.iface("fx-lo", 100, 1);
    ScrapeSampler sampler(t.roots());

    sampler.collect(7);
    std::string text = encode_metrics();
    // With no earlier reading, the first scrape reports network gauges of 0 despite fx-eth0's 5000
    // received bytes.
    const struct {
        std::string series, want;
    } first[] = {
        {"pelvaro_system_cpu_cores", "4"},
        {"pelvaro_system_memory_total_bytes", "2048000"},
        {"pelvaro_system_memory_available_bytes", "512000"},
        {"pelvaro_system_memory_used_bytes", "1536000"},
        {"pelvaro_process_memory_virtual_bytes", "4096"},
        {"pelvaro_network_received_bytes_total{interface=\"fx-eth0\"}", "0"},
    };
    for (const auto& c : first) EXPECT_EQ(line_of(text, c.series), c.series + " " + c.want) << text;
    EXPECT_NE(text.find("pelvaro_system_cpu_usage_percent{cpu=\"3\"}"), std::string::npos);

    // Second scrape: 1,000 bytes in on fx-eth0, the tx packet counter of fx-lo went back, every CPU half
    // busy.
    t.cpus(600, 1400);
    // fx-eth0 gives 6000 − 5000 = 1000 bytes received and 13 − 10 = 3 packets sent.
    t.iface("fx-eth0", 6000, 13);
    // fx-lo's tx packet counter drops from 1 to 0, and the expected gauge is 0 rather than a
    // wrapped value.
    t.iface("fx-lo", 100, 0);
    sampler.collect(7);
    text = encode_metrics();
    const struct {
        std::string series, want;
    } second[] = {
        {"pelvaro_network_received_bytes_total{interface=\"fx-eth0\"}", "1000"},
        {"pelvaro_network_packets_transmitted_total{interface=\"fx-eth0\"}", "3"},
        {"pelvaro_network_packets_transmitted_total{interface=\"fx-lo\"}", "0"},
        {"pelvaro_system_cpu_usage_percent{cpu=\"2\"}", "50"},
    };
    for (const auto& c : second) EXPECT_EQ(line_of(text, c.series), c.series + " " + c.want) << text;

    // Third scrape: fx-eth0 is gone and keeps its last values; the process is gone and its gauges stay.
    fs::remove_all(t.root_ / "sys/class/net/fx-eth0");
    // With proc/7 removed, the process gauges are not rewritten, so virtual bytes still reads
    // 4096.
    fs::remove_all(t.root_ / "proc/7");
    // fx-lo's received bytes rise from 100 to 300, so its gauge reads 200, while fx-eth0 keeps
    // 1000.
    t.iface("fx-lo", 300, 0);
    sampler.collect(7);
    text = encode_metrics();
    EXPECT_EQ(line_of(text, "pelvaro_network_received_bytes_total{interface=\"fx-eth0\"}"),
              "pelvaro_network_received_bytes_total{interface=\"fx-eth0\"} 1000");
    EXPECT_EQ(line_of(text, "pelvaro_network_received_bytes_total{interface=\"fx-lo\"}"),
              "pelvaro_network_received_bytes_total{interface=\"fx-lo\"} 200");
    EXPECT_EQ(line_of(text, "pelvaro_process_memory_virtual_bytes"),
              "pelvaro_process_memory_virtual_bytes 4096");
}

}  // namespace
}  // namespace pelvaro::prom
