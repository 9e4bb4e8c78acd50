/*
 * Tests of the sysinfo readers against fake proc, sys and etc trees built in a temporary
 * directory. They cover per-process stat parsing, a SystemReader whose CPU and process usage come
 * from the change between two refreshes, HostUsage percentages, network counter deltas, the OS
 * name and uptime, and the memory limits taken from cgroups and RLIMIT_AS. Each test writes files
 * through Tree and points a reader at Tree::roots(). It then rewrites or removes files and
 * refreshes, so the next reading can be checked against the first.
 */
#include "pelvaro/sysinfo/sysinfo.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "pelvaro/sysinfo/memory_limit.hpp"

namespace pelvaro::sysinfo {
namespace {

namespace fs = std::filesystem;

// A small fake /proc, /sys and /etc under a temporary directory.
class Tree {
  public:
    // Each Tree gets its own directory, named by the process id and a counter. Trees alive at the
    // same time, in one test or in test processes running side by side, therefore never share
    // files.
    Tree()
        : root_(fs::temp_directory_path() /
                ("sysinfo-test-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))) {
        // Clears anything left by an earlier run that had the same pid and number, so a test never
        // reads stale files.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~Tree() { fs::remove_all(root_); }
    // Writes `text` at a path relative to the root and creates any missing parent directories.
    // Overwriting an existing file is how the tests change a reading between refreshes.
    void put(const std::string& rel, const std::string& text) const {
        const fs::path p = root_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    void remove(const std::string& rel) const { fs::remove_all(root_ / rel); }
    // Gives the proc, sys and etc roots, in that order, as string paths inside this tree.
    Roots roots() const {
        return {(root_ / "proc").string(), (root_ / "sys").string(), (root_ / "etc").string()};
    }

  private:
    // Shared by every Tree in the process, so each new tree gets a fresh directory name.
    static inline int n_ = 0;
    fs::path root_;
};

// Builds a stat line for pid 42 in which only the command name, utime, stime, vsize and rss vary.
// starttime is fixed at 5000 and the thread count at 3, and the parse test checks both.
std::string stat_line(const std::string& comm, std::uint64_t utime, std::uint64_t stime, std::uint64_t vsize,
                      std::uint64_t rss) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime
    // cstime priority nice threads itrealvalue starttime vsize rss ...
    return "42 (" + comm + ") S 1 42 42 0 -1 4194304 100 0 0 0 " + std::to_string(utime) + " " +
           std::to_string(stime) + " 0 0 20 0 3 0 5000 " + std::to_string(vsize) + " " + std::to_string(rss) +
           " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 2 0 0 0 0 0\n";
}

// The second case puts ") " and " (" inside the command name, so the fields must be read after the
// last ')'. The last three cases must fail: a line cut short, a line with no parenthesis at all,
// and a utime that is not a number.
TEST(ProcStat, ParsesFieldsAfterTheLastParenthesis) {
    const struct {
        std::string text;
        bool ok;
        std::uint64_t utime, threads, vsize, rss;
    } cases[] = {
        {stat_line("pelvaro", 10, 5, 4096000, 300), true, 10, 3, 4096000, 300},
        {stat_line("a) b (c", 7, 1, 1, 2), true, 7, 3, 1, 2},  // command names may hold ") "
        {"42 (cut) S 1 2 3", false, 0, 0, 0, 0},
        {"no parenthesis", false, 0, 0, 0, 0},
        {"42 (x) S 1 42 42 0 -1 4194304 100 0 0 0 ten 5 0 0 20 0 3 0 5000 1 2\n", false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto st = parse_proc_stat(c.text);
        ASSERT_EQ(st.has_value(), c.ok) << c.text;
        // Field checks apply only to the cases that are expected to parse.
        if (!st) continue;
        EXPECT_EQ(st->utime_ticks, c.utime);
        EXPECT_EQ(st->threads, c.threads);
        EXPECT_EQ(st->virtual_bytes, c.vsize);
        EXPECT_EQ(st->rss_pages, c.rss);
        EXPECT_EQ(st->start_ticks, 5000u);
    }
}

TEST(SystemReader, MemoryCpusAndProcessUsageBetweenUpdates) {
    Tree t;
    // meminfo values are in kB and the reader reports bytes, so 1000 kB becomes 1024000. Available
    // memory comes from MemAvailable (400), not MemFree (100).
    t.put("proc/meminfo", "MemTotal:        1000 kB\nMemFree:          100 kB\nMemAvailable:     400 kB\n");
    t.put("proc/stat",
          "cpu  300 0 100 600 0 0 0 0 0 0\ncpu0 100 0 50 350 0 0 0 0 0 0\ncpu1 200 0 50 250 0 0 0 0 0 0\n"
          "intr 1\nbtime 1700000000\n");
    // Two processor entries give two CPUs, each with its brand taken from "model name".
    t.put("proc/cpuinfo",
          "processor\t: 0\nmodel name\t: Fake CPU @ 1GHz\n\nprocessor\t: 1\nmodel name\t: Fake CPU @ 1GHz\n");
    t.put("proc/42/stat", stat_line("pelvaro", 10, 10, 8192, 3));
    t.put("proc/43/stat", stat_line("other", 1, 1, 1, 1));
    // Construction already takes a first reading of memory, CPUs and processes, since process 43
    // is found without any refresh.
    SystemReader r(t.roots());
    EXPECT_EQ(r.total_memory(), 1000u * 1024);
    EXPECT_EQ(r.available_memory(), 400u * 1024);
    ASSERT_EQ(r.cpus().size(), 2u);
    EXPECT_EQ(r.cpus()[1].brand, "Fake CPU @ 1GHz");
    ASSERT_NE(r.process(43), nullptr);

    // cpu0: 100 more ticks of which 50 busy; cpu1: 100 more, all busy. The process used 50 ticks while each
    // CPU passed 100: half of one CPU.
    t.put("proc/stat",
          "cpu  450 0 100 650 0 0 0 0 0 0\ncpu0 150 0 50 400 0 0 0 0 0 0\ncpu1 300 0 50 250 0 0 0 0 0 0\n");
    // utime plus stime goes from 20 to 70 ticks, the 50 ticks used in the comment above.
    t.put("proc/42/stat", stat_line("pelvaro", 40, 30, 8192, 3));
    // This meminfo has no MemFree line, and the available figure is still read.
    t.put("proc/meminfo", "MemTotal:        1000 kB\nMemAvailable:     250 kB\n");
    // Pid 43 is still passed to refresh_processes, but with its stat file gone it must drop out.
    t.remove("proc/43");
    r.refresh_memory();
    r.refresh_cpu();
    const int pids[] = {42, 43};
    r.refresh_processes(pids);
    EXPECT_EQ(r.available_memory(), 250u * 1024);
    // cpu0 counts user+system as busy. Busy goes from 150 to 200 and the total from 500 to 600, so
    // usage is 50 / 100 = 50%. For cpu1, busy goes from 250 to 350 out of 100 more total ticks,
    // giving 100%.
    EXPECT_FLOAT_EQ(r.cpus()[0].usage, 50.0F);
    EXPECT_FLOAT_EQ(r.cpus()[1].usage, 100.0F);
    ASSERT_NE(r.process(42), nullptr);
    EXPECT_FLOAT_EQ(r.process(42)->cpu_usage, 50.0F);
    EXPECT_EQ(r.process(42)->virtual_bytes, 8192u);
    // rss in stat is counted in pages, and the reader turns it into bytes using the system page
    // size.
    EXPECT_EQ(r.process(42)->rss_bytes, 3u * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(r.process(43), nullptr);
}

TEST(HostUsage, CpuUsageBetweenReadingsAndMemoryInUse) {
    Tree t;
    t.put("proc/stat", "cpu  10 0 0 10 0 0 0 0\ncpu0 5 0 0 5 0 0 0 0\ncpu1 0 0 0 10 0 0 0 0\nintr 1\n");
    t.put("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\nMemAvailable: 585 kB\n");
    HostUsage h(t.roots());
    EXPECT_FALSE(h.cpu_percent());  // nothing read yet
    h.refresh();
    ASSERT_TRUE(h.cpu_percent());
    // The aggregate "cpu" line alone would give 50. The expected 25 shows that the figure is the
    // mean of the per-CPU lines.
    EXPECT_FLOAT_EQ(*h.cpu_percent(), 25.0f);  // (50 + 0) / 2 since boot
    // Memory in use is total minus available: (1000 - 585) / 1000 = 41.5%. MemFree plays no part.
    EXPECT_FLOAT_EQ(*h.memory_percent(), 41.5f);
    // This reading has no aggregate "cpu" line, and the per-CPU lines are still enough.
    t.put("proc/stat", "cpu0 15 0 0 5 0 0 0 0\ncpu1 5 0 0 15 0 0 0 0\n");
    // A zero MemTotal leaves the memory percent unknown instead of dividing by zero.
    t.put("proc/meminfo", "MemTotal: 0 kB\n");
    h.refresh();
    EXPECT_FLOAT_EQ(*h.cpu_percent(), 75.0f);  // (100 + 50) / 2 since the previous reading
    EXPECT_FALSE(h.memory_percent());
    t.put("proc/stat", "cpu0 1 0 0 1 0 0 0 0\ncpu1 5 0 0 25 0 0 0 0\n");  // cpu0 went back: since boot
    h.refresh();
    // Only cpu0 falls back to its figure since boot, 1 busy of 2 ticks. cpu1's counters grew, so
    // it still uses its change, 0 busy of 10 ticks. The fallback is therefore decided per CPU.
    EXPECT_FLOAT_EQ(*h.cpu_percent(), 25.0f);  // (50 + 0) / 2
    // With no cpu lines and no meminfo, both figures become unknown; the earlier values are not
    // kept.
    t.put("proc/stat", "intr 1\n");
    t.remove("proc/meminfo");
    h.refresh();
    EXPECT_FALSE(h.cpu_percent());
    EXPECT_FALSE(h.memory_percent());
}

TEST(NetworkList, DeltasNewAndVanishedInterfaces) {
    Tree t;
    // Writes all six statistics files of one interface; only the byte counters vary between calls.
    auto iface = [&](const std::string& name, std::uint64_t rx, std::uint64_t tx) {
        const std::string d = "sys/class/net/" + name + "/statistics/";
        t.put(d + "rx_bytes", std::to_string(rx) + "\n");
        t.put(d + "tx_bytes", std::to_string(tx) + "\n");
        t.put(d + "rx_packets", "10\n");
        t.put(d + "tx_packets", "20\n");
        t.put(d + "rx_errors", "0\n");
        t.put(d + "tx_errors", "0\n");
    };
    iface("eth0", 1000, 500);
    iface("lo", 70, 70);
    NetworkList n(t.roots());
    ASSERT_EQ(n.interfaces().size(), 2u);
    // The index checks expect the interfaces in name order: eth0 before lo, and later wlan0.
    EXPECT_EQ(n.interfaces()[0].delta(RX_BYTES), 0u);  // first reading: no change yet

    // rx grows by 1000. tx falls from 500 to 400, and the expected tx delta of 0 means a drop is
    // not wrapped into a huge number.
    iface("eth0", 2000, 400);  // tx went down (counter reset)
    // A new interface starts with a delta of 0, and a removed one (lo) leaves the list.
    iface("wlan0", 5, 5);
    t.remove("sys/class/net/lo");
    n.refresh();
    const struct {
        std::string name;
        std::uint64_t rx, tx;
    } want[] = {{"eth0", 1000, 0}, {"wlan0", 0, 0}};
    ASSERT_EQ(n.interfaces().size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(n.interfaces()[i].name, want[i].name);
        EXPECT_EQ(n.interfaces()[i].delta(RX_BYTES), want[i].rx) << want[i].name;
        EXPECT_EQ(n.interfaces()[i].delta(TX_BYTES), want[i].tx) << want[i].name;
    }
}

// NAME wins over PRETTY_NAME, the first NAME wins over a later one, and quotes are stripped. An
// os-release NAME beats lsb-release, and DISTRIB_ID is used only when os-release has no NAME.
// Neither file gives nothing.
TEST(HostFacts, OsNameAndUptimeFromFiles) {
    const struct {
        const char* os_release;
        const char* lsb_release;
        std::optional<std::string> want;
    } cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12\"\nNAME=\"Debian GNU/Linux\"\nNAME=Second\n", nullptr,
         "Debian GNU/Linux"},
        {"NAME=Plain\n", "DISTRIB_ID=Ignored\n", "Plain"},
        {"ID=debian\n", "DISTRIB_ID=\"Ubuntu\"\n", "Ubuntu"},
        {nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh tree per case, so one case's files never reach the next.
        Tree t;
        if (c.os_release) t.put("etc/os-release", c.os_release);
        if (c.lsb_release) t.put("etc/lsb-release", c.lsb_release);
        EXPECT_EQ(os_name(t.roots()), c.want);
    }
    Tree t;
    EXPECT_EQ(uptime_secs(t.roots()), std::nullopt);
    t.put("proc/uptime", "12345.67 999.00\n");
    // Only the first field counts, and its fraction is dropped: 12345.67 gives 12345.
    EXPECT_EQ(uptime_secs(t.roots()), 12345u);
}

// The fields are, in order, MemTotal, cgroup v2, cgroup v1 and the address space. A zero
// address-space limit still counts as a limit, and a tie is expected to name MemTotal.
TEST(MemoryLimit, TheSmallestKnownLimitIsNamed) {
    using K = MemoryLimitKind;
    const std::optional<std::uint64_t> none;
    const struct {
        MemoryLimits in;
        std::optional<MemoryLimit> want;
    } cases[] = {
        {{24, none, none, none}, MemoryLimit{24, K::MemTotal}},
        {{24, 8, none, none}, MemoryLimit{8, K::CgroupV2}},
        {{24, none, 8, none}, MemoryLimit{8, K::CgroupV1}},
        {{24, 8, none, 6}, MemoryLimit{6, K::AddressSpace}},
        {{24, 30, 40, 50}, MemoryLimit{24, K::MemTotal}},  // limits above the machine's memory
        {{none, none, none, 6}, MemoryLimit{6, K::AddressSpace}},
        {{8, 8, none, 8}, MemoryLimit{8, K::MemTotal}},  // a tie names the machine
        {{none, none, none, 0}, MemoryLimit{0, K::AddressSpace}},
        {{none, none, none, none}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(smallest_memory_limit(c.in), c.want);
}

TEST(MemoryLimit, CgroupLimitsOfTheOwnGroupAndItsAncestors) {
    // In mountinfo the fifth field is the mount point, and the field after " - " is the filesystem
    // type. Here cgroup2 is mounted at /sys/fs/cgroup. In the v1 set, memory shares the
    // "cpuacct,memory" hierarchy with another controller.
    const std::string v2_mount = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    const std::string v1_mounts =
        "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
        "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
        "36 32 0:33 / /sys/fs/cgroup/cpuacct,memory rw - cgroup cgroup rw,cpuacct,memory\n";
    const std::optional<std::uint64_t> none;
    const struct {
        const char* name;
        std::string cgroup;
        std::string mountinfo;
        // Every limit is the smaller one along the group and its ancestors. A "max" at the group
        // lets the parent's 4294967296 bind. In v1, the group's own 2147483648 wins over its
        // parent's, and the cpu hierarchy's file is never read.
        std::vector<std::pair<std::string, std::string>> files;  // below sys/fs/cgroup
        std::optional<std::uint64_t> v2, v1;
    } cases[] = {
        {"v2: the parent's limit binds the group",
         "0::/app.slice/pelvaro.service\n",
         v2_mount,
         {{"app.slice/pelvaro.service/memory.max", "max\n"}, {"app.slice/memory.max", "4294967296\n"}},
         4294967296,
         none},
        {"v2: the group's own, smaller",
         "0::/app.slice/pelvaro.service\n",
         v2_mount,
         {{"app.slice/pelvaro.service/memory.max", "1073741824\n"}, {"app.slice/memory.max", "4294967296\n"}},
         1073741824,
         none},
        {"v2: max everywhere is no limit", "0::/a\n", v2_mount, {{"a/memory.max", "max\n"}}, none, none},
        {"v2: a namespaced group at the root",
         "0::/\n",
         v2_mount,
         {{"memory.max", "536870912\n"}},
         536870912,
         none},
        {"v1: memory joined with another controller",
         "5:cpu:/x\n4:cpuacct,memory:/docker/abc\n",
         v1_mounts,
         {{"cpuacct,memory/docker/abc/memory.limit_in_bytes", "2147483648\n"},
          {"cpuacct,memory/docker/memory.limit_in_bytes", "9223372036854771712\n"},
          {"cpu/x/memory.limit_in_bytes", "1\n"}},
         none,
         2147483648},
        // A container's own group mounted as the hierarchy's root: the file sits at the mount point.
        {"v1: the group is the mounted directory",
         "4:memory:/docker/abc\n",
         "36 32 0:33 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
         {{"memory/memory.limit_in_bytes", "3221225472\n"}},
         none,
         3221225472},
        {"v1: a group outside the mounted directory is not read",
         "4:memory:/other\n",
         "36 32 0:33 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
         {{"memory/memory.limit_in_bytes", "3221225472\n"}},
         none,
         none},
        {"hybrid: both hierarchies",
         "4:memory:/s\n0::/s\n",
         v2_mount + "36 32 0:33 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
         {{"s/memory.max", "7\n"}, {"memory/s/memory.limit_in_bytes", "9\n"}},
         7,
         9},
        {"a mount point with a space",
         "0::/g\n",
         "30 23 0:26 / /sys/fs/cg\\040two rw - cgroup2 none rw\n",
         {},
         5,
         none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        t.put("proc/self/cgroup", c.cgroup);
        t.put("proc/self/mountinfo", c.mountinfo);
        for (const auto& [rel, text] : c.files) t.put("sys/fs/cgroup/" + rel, text);
        // Written in every case, but reachable only through the last case's mount point, where
        // \040 stands for a space. The other cases expect values that show this file is not read.
        t.put("sys/fs/cg two/g/memory.max", "5\n");
        // The mount points in mountinfo are absolute /sys paths, and the expected values show the
        // reader resolves them inside the tree's sys root.
        const MemoryLimits got = read_cgroup_memory_limits(t.roots());
        EXPECT_EQ(got.cgroup_v2, c.v2);
        EXPECT_EQ(got.cgroup_v1, c.v1);
        // This reader fills only the cgroup fields and leaves MemTotal unset.
        EXPECT_EQ(got.mem_total, none);
    }
}

TEST(MemoryLimit, TheAddressSpaceLimitLessWhatIsInUse) {
    Tree t;
    t.put("proc/meminfo", "MemTotal: 1000 kB\n");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
    // Above what the process maps already, so that this test's own allocations go on.
    const auto st = parse_proc_stat(*read_text("/proc/self/stat"));
    ASSERT_TRUE(st.has_value());
    const std::uint64_t in_use = st->virtual_bytes;
    // The limit is 64 GiB above what the process already maps, so the address-space limit left
    // over is exactly 64 GiB.
    const std::uint64_t limit = in_use + (std::uint64_t{64} << 30);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < limit) GTEST_SKIP() << "hard RLIMIT_AS too low";
    rlimit lowered = saved;
    lowered.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &lowered), 0);
    // An emulator may take the call and keep its own limit.
    if (address_space_limit() != limit) {
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
        GTEST_SKIP() << "RLIMIT_AS did not take";
    }
    const MemoryLimits got = read_memory_limits(in_use, t.roots());
    // Usage one byte above the limit gives an address-space limit of 0 instead of wrapping below
    // zero.
    const MemoryLimits beyond = read_memory_limits(limit + 1, t.roots());
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(got.mem_total, 1024000u);
    EXPECT_EQ(got.address_space, std::uint64_t{64} << 30);
    EXPECT_EQ(beyond.address_space, 0u);
    // MemTotal's 1024000 bytes is far below 64 GiB, so it is the limit named.
    EXPECT_EQ(smallest_memory_limit(got), (MemoryLimit{1024000, MemoryLimitKind::MemTotal}));
    // Only when the original soft limit was unlimited does the restored state read as no limit.
    if (saved.rlim_cur == RLIM_INFINITY) {
        EXPECT_EQ(address_space_limit(), std::nullopt);
    }
}

}  // namespace
}  // namespace pelvaro::sysinfo
