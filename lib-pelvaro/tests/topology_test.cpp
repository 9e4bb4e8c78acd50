/*
 * Tests CPU topology discovery and lane planning against fake sysfs trees written to temporary
 * directories, then against the real machine. build writes per-CPU core_id and physical_package_id
 * files and per-node cpulist files. discover_cpu_topology groups those CPUs into CoreInfo entries
 * (sibling CPUs, core id, package, node), and plan_lane_cpus spreads lanes over the cores. Further
 * tests cover the number and cpulist parsers, and numa_alloc, which maps memory, touches every
 * page and warns when node binding is refused.
 */
#include "pelvaro/engine/topology.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelvaro::engine {
namespace {

namespace fs = std::filesystem;
using Cpus = std::vector<std::uint64_t>;
using std::nullopt;

// A throw-away directory that is removed with the fixture.
class TempDir {
  public:
    // mkdtemp rewrites the XXXXXX in the buffer in place and returns it, so the buffer must be
    // writable and null-terminated.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "pelvaro-topo-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    // The error_code overload keeps removal failures from throwing out of the destructor.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // any parser reads it.
    std::ofstream(p) << text;
}

// A fake sysfs: CPUs with their (package, core) and NUMA node cpulists.
struct FakeCpu {
    std::uint64_t cpu;
    std::uint64_t package;
    std::uint64_t core;
};
struct FakeSysfs {
    std::vector<FakeCpu> cpus;
    std::map<std::string, std::string> nodes;  // "node1" -> cpulist text
    bool node_dir = true;
};

void build(const fs::path& root, const FakeSysfs& t) {
    const fs::path cpu_dir = root / "devices/system/cpu";
    // The cpufreq and cpuidle directories sit beside the cpuN directories, so the tree also holds
    // entries that discovery has to pass over.
    fs::create_directories(cpu_dir / "cpufreq");
    fs::create_directories(cpu_dir / "cpuidle");
    write_file(cpu_dir / "online", "0-1\n");
    for (const FakeCpu& c : t.cpus) {
        const fs::path topo = cpu_dir / ("cpu" + std::to_string(c.cpu)) / "topology";
        write_file(topo / "core_id", std::to_string(c.core) + "\n");
        write_file(topo / "physical_package_id", std::to_string(c.package) + "\n");
    }
    // Clearing node_dir leaves out the whole node tree, not just its lists.
    if (t.node_dir) {
        const fs::path node_dir = root / "devices/system/node";
        write_file(node_dir / "online", "0\n");
        write_file(node_dir / "possible", "0\n");
        for (const auto& [name, list] : t.nodes) write_file(node_dir / name / "cpulist", list + "\n");
    }
}

// `cores` cores on one package, each with the sibling cpu + cores, e.g. (0,8), (1,9), ...
FakeSysfs smt_machine(std::uint64_t cores, std::map<std::string, std::string> nodes = {}) {
    FakeSysfs t;
    for (std::uint64_t i = 0; i < cores; ++i) {
        t.cpus.push_back({i, 0, i});
        t.cpus.push_back({i + cores, 0, i});
    }
    t.nodes = std::move(nodes);
    return t;
}

TEST(SysfsValue, Parse) {
    struct Case {
        std::string_view text;
        std::optional<std::uint64_t> value;
    };
    // Surrounding whitespace and one plus sign are accepted. One past the 64-bit maximum, an inner
    // space, a sign alone, a negative value and hex are refused.
    const Case cases[] = {
        {"42\n", 42},
        {"  +7 \t\n", 7},
        {"0", 0},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", nullopt},
        {"", nullopt},
        {"+", nullopt},
        {"-1", nullopt},
        {"4 2", nullopt},
        {"0x10", nullopt},
        {"\n", nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_sysfs_u64(c.text), c.value) << '"' << c.text << '"';

    TempDir dir;
    write_file(dir.path() / "v", " 12\n");
    EXPECT_EQ(read_sysfs_value(dir.path() / "v"), 12u);
    EXPECT_EQ(read_sysfs_value(dir.path() / "missing"), nullopt);
}

TEST(CpuList, Parse) {
    struct Case {
        std::string_view text;
        std::optional<Cpus> cpus;
    };
    // A reversed range yields nothing. A malformed range fails the whole list, while a non-numeric
    // single piece is skipped. Duplicates keep their order. A range of more than 65,536 CPUs is
    // refused, which also stops a range reaching the 64-bit maximum before it is walked.
    const Case cases[] = {
        {"0-3,8-11", Cpus{0, 1, 2, 3, 8, 9, 10, 11}},
        {"5", Cpus{5}},
        {"3-1", Cpus{}},
        {"0-x", nullopt},
        {"2,0-x", nullopt},
        {"a,2", Cpus{2}},
        {"", Cpus{}},
        {"0-2\n", Cpus{0, 1, 2}},
        {"\n", Cpus{}},
        {"1,,3", Cpus{1, 3}},
        {"1-2-3,4", Cpus{4}},  // more than one '-': that piece only is skipped
        {"+1-+2", Cpus{1, 2}},
        {"1, 2", Cpus{1}},  // pieces are not trimmed one by one
        {"2,2,1-2", Cpus{2, 2, 1, 2}},
        {"-3", nullopt},
        {"7-7", Cpus{7}},
        {"0-65536", nullopt},  // 65,537 CPUs: beyond any real list
        // would never finish (or wrap) when walked naively
        {"18446744073709551614-18446744073709551615", Cpus{18446744073709551614u, 18446744073709551615u}},
        {"0-18446744073709551615", nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto got = parse_cpulist_text(c.text);
        ASSERT_EQ(got.has_value(), c.cpus.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.cpus);
        }
    }
    // 65,536 CPUs is the largest count that is still accepted.
    EXPECT_EQ(parse_cpulist_text("0-65535")->size(), 65'536u);

    TempDir dir;
    write_file(dir.path() / "cpulist", "0-1,4\n");
    EXPECT_EQ(parse_cpulist(dir.path() / "cpulist"), (Cpus{0, 1, 4}));
    EXPECT_EQ(parse_cpulist(dir.path() / "missing"), nullopt);
}

TEST(CpuTopology, DiscoverFromFixtureTrees) {
    struct Case {
        std::string name;
        FakeSysfs sysfs;
        std::vector<CoreInfo> cores;
    };
    // A CoreInfo is written as {sibling CPUs, core id, package, node}. The third row shows
    // ordering by package before core id, with each core's node taken from whichever cpulist names
    // its CPUs.
    const Case cases[] = {
        {"smt pairs, one node", smt_machine(2, {{"node0", "0-3"}}), {{{0, 2}, 0, 0, 0}, {{1, 3}, 1, 0, 0}}},
        {"no node directory: node 0",
         [] {
             FakeSysfs t = smt_machine(2);
             t.node_dir = false;
             return t;
         }(),
         {{{0, 2}, 0, 0, 0}, {{1, 3}, 1, 0, 0}}},
        {"two packages with the same core ids, two nodes, sorted by package then core",
         {{{0, 1, 5}, {1, 1, 3}, {2, 0, 5}, {3, 0, 3}}, {{"node0", "2-3"}, {"node1", "0-1"}}},
         {{{3}, 3, 0, 0}, {{2}, 5, 0, 0}, {{1}, 3, 1, 1}, {{0}, 5, 1, 1}}},
        {"CPU in no node list, an unreadable list and a malformed one: node 0",
         {{{0, 0, 0}, {1, 0, 1}}, {{"node1", "0"}, {"node2", "x-1"}}},
         {{{0}, 0, 0, 1}, {{1}, 1, 0, 0}}},
        {"cpu numbers beyond ten sort numerically",
         {{{10, 0, 0}, {2, 0, 0}}, {{"node0", "2,10"}}},
         {{{2, 10}, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        build(dir.path(), c.sysfs);
        const auto topo = discover_cpu_topology(dir.path());
        ASSERT_TRUE(topo.has_value());
        EXPECT_EQ(topo->cores, c.cores);
    }
}

TEST(CpuTopology, DiscoverFallbacks) {
    {
        SCOPED_TRACE("missing or unreadable core_id and package: 0");
        TempDir dir;
        build(dir.path(), smt_machine(1));
        // cpu0 lacks core_id and cpu1 has no package and an unparsable core_id; both read as 0, so
        // both join core 0 on package 0.
        fs::remove(dir.path() / "devices/system/cpu/cpu0/topology/core_id");
        fs::remove(dir.path() / "devices/system/cpu/cpu1/topology/physical_package_id");
        write_file(dir.path() / "devices/system/cpu/cpu1/topology/core_id", "garbage\n");
        const auto topo = discover_cpu_topology(dir.path());
        ASSERT_TRUE(topo);
        EXPECT_EQ(topo->cores, (std::vector<CoreInfo>{{{0, 1}, 0, 0, 0}}));
    }
    {
        SCOPED_TRACE("a CPU without a topology directory is skipped");
        TempDir dir;
        build(dir.path(), smt_machine(2));
        // Without its topology directory, cpu1 disappears, and cpu3 stays alone on core 1.
        fs::remove_all(dir.path() / "devices/system/cpu/cpu1/topology");
        const auto topo = discover_cpu_topology(dir.path());
        ASSERT_TRUE(topo);
        EXPECT_EQ(topo->cores, (std::vector<CoreInfo>{{{0, 2}, 0, 0, 0}, {{3}, 1, 0, 0}}));
    }
    {
        SCOPED_TRACE("no cpu directory");
        TempDir dir;
        EXPECT_EQ(discover_cpu_topology(dir.path()), nullopt);
    }
    {
        SCOPED_TRACE("no qualifying CPU");
        TempDir dir;
        build(dir.path(), FakeSysfs{});
        // A cpuN directory with no topology does not count, so discovery finds no CPU and returns
        // nullopt.
        fs::create_directories(dir.path() / "devices/system/cpu/cpu0");  // no topology
        EXPECT_EQ(discover_cpu_topology(dir.path()), nullopt);
    }
}

TEST(CpuTopology, DiscoversThisMachine) {
    if (!fs::exists("/sys/devices/system/cpu")) {
        // A CI run (CI=true) without /sys fails instead of passing untested.
        if (const char* ci = std::getenv("CI"); ci != nullptr && std::string_view(ci) == "true") {
            FAIL() << "no /sys/devices/system/cpu";
        }
        GTEST_SKIP() << "no /sys";
    }
    const auto topo = discover_cpu_topology();
    ASSERT_TRUE(topo);
    std::size_t cpus = 0;
    for (const CoreInfo& c : topo->cores) cpus += c.cpus.size();
    // Counted as at least the online CPUs, since the sysfs tree may list more.
    EXPECT_GE(cpus, static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN)));
}

LanePlacement lane(std::uint32_t i, std::uint64_t node, std::optional<std::uint64_t> mqtt = nullopt,
                   std::optional<std::uint64_t> consumer = nullopt,
                   std::optional<std::uint64_t> egress = nullopt,
                   std::vector<std::uint64_t> persistence = {}) {
    // The argument order differs from the LanePlacement field order; here the lane index and node
    // come first.
    return LanePlacement{mqtt, consumer, egress, node, i, std::move(persistence)};
}

TEST(LanePlanning, FixtureTrees) {
    struct Case {
        std::string name;
        FakeSysfs sysfs;
        std::size_t lanes;
        std::vector<LanePlacement> plan;
    };
    FakeSysfs two_nodes;  // 14 cores (CPUs 0..13), cores 0-6 on node 0, 7-13 on node 1
    for (std::uint64_t i = 0; i < 14; ++i) two_nodes.cpus.push_back({i, i / 7, i % 7});
    two_nodes.nodes = {{"node0", "0-6"}, {"node1", "7-13"}};
    FakeSysfs cpu0_second;  // CPU 0 is the sibling listed by the core with core_id 3
    cpu0_second.cpus = {{0, 0, 3}, {1, 0, 0}, {2, 0, 1}, {3, 0, 2}, {4, 0, 3}};

    // CPU 0's core is never used. With 8 SMT cores, cores 1..7 remain, and lanes take three cores
    // each in turn: lane 0 gets 1,2,3, lane 1 gets 4,5,6, lane 2 gets 7 and lane 3 gets none. With
    // two nodes, lanes alternate between nodes. With 4 lanes the spare core 13 goes to node 1's
    // persistence list, while with 6 lanes lane 5 takes it as its MQTT CPU.
    const Case cases[] = {
        {"8 SMT cores, one node: 7 usable",
         smt_machine(8, {{"node0", "0-15"}}),
         4,
         {lane(0, 0, 1, 2, 3), lane(1, 0, 4, 5, 6), lane(2, 0, 7), lane(3, 0)}},
        {"9 SMT cores: 8 usable",
         smt_machine(9),
         3,
         {lane(0, 0, 1, 2, 3), lane(1, 0, 4, 5, 6), lane(2, 0, 7, 8)}},
        {"two nodes, six usable cores on one, seven on the other (the persistence threads take the last)",
         two_nodes,
         4,
         {lane(0, 0, 1, 2, 3), lane(1, 1, 7, 8, 9, {13}), lane(2, 0, 4, 5, 6), lane(3, 1, 10, 11, 12, {13})}},
        {"two nodes, second node runs out first",
         two_nodes,
         6,
         {lane(0, 0, 1, 2, 3), lane(1, 1, 7, 8, 9), lane(2, 0, 4, 5, 6), lane(3, 1, 10, 11, 12), lane(4, 0),
          lane(5, 1, 13)}},
        {"single core: no CPUs, node 0", smt_machine(1, {{"node0", "0-1"}}), 2, {lane(0, 0), lane(1, 0)}},
        {"the core of CPU 0 is left out whatever its core id",
         cpu0_second,
         2,
         {lane(0, 0, 1, 2, 3), lane(1, 0)}},
        {"no lanes", smt_machine(4), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        build(dir.path(), c.sysfs);
        const auto topo = discover_cpu_topology(dir.path());
        ASSERT_TRUE(topo);
        EXPECT_EQ(plan_lane_cpus(*topo, c.lanes), c.plan);
    }
}

// munmap needs the length, so the deleter carries it; unique_ptr does not call the deleter for a
// null pointer, so the zero-length case is not unmapped.
struct Unmap {
    std::size_t length;
    void operator()(void* p) const { munmap(p, length); }
};

TEST(NumaAlloc, MapsTouchesAndReportsRefusedBinding) {
    struct Case {
        std::size_t length;
        std::uint64_t node;
        bool mapped;
        bool warns;  // certain to warn; node 0 may warn where the binding is not permitted
    };
    const long page = sysconf(_SC_PAGESIZE);
    // A nonexistent or out-of-range node still maps the memory but warns about mbind on stderr. A
    // zero length maps nothing.
    const Case cases[] = {
        {(1u << 20) + 123, 0, true, false},
        {4096, 200, true, true},        // no such node
        {4096, 1'000'000, true, true},  // beyond any node mask
        {0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes on node " + std::to_string(c.node));
        testing::internal::CaptureStderr();
        std::unique_ptr<void, Unmap> region(numa_alloc(c.length, c.node), Unmap{c.length});
        const std::string warning = testing::internal::GetCapturedStderr();
        ASSERT_EQ(region != nullptr, c.mapped);
        if (c.warns) {
            EXPECT_EQ(warning.rfind(
                          "Warning: mbind failed for NUMA node " + std::to_string(c.node) + ", errno=", 0),
                      0u)
                << warning;
        }
        if (!region) continue;
        // Every page is resident before anyone writes to it, and reads zero.
        const std::size_t pages =
            (c.length + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page);
        std::vector<unsigned char> resident(pages);
        ASSERT_EQ(mincore(region.get(), c.length, resident.data()), 0);
        // The low bit of each mincore byte marks a resident page, so every page must be resident
        // before any write.
        for (std::size_t i = 0; i < pages; ++i) ASSERT_TRUE(resident[i] & 1) << "page " << i;
        auto* bytes = static_cast<unsigned char*>(region.get());
        EXPECT_EQ(bytes[0], 0);
        EXPECT_EQ(bytes[c.length - 1], 0);
        // Writing the last byte checks that the full requested length is mapped writable.
        bytes[c.length - 1] = 0xAB;
    }
}

}  // namespace
}  // namespace pelvaro::engine
