/*
 * Tests handle_config_update, which takes a pushed JSON configuration and answers with a ConfigAck
 * carrying the push's version. A push is checked (forms, memory limits, hierarchy specs, the
 * command line of the next start), written to the TOML file, audited in session.log.jsonl under
 * the state directory, and then either sent over the update channel as a reload or turned into a
 * restart request. Each test builds an AdminContext on a temporary directory, fakes the memory
 * limit or the next start where it matters, and after each push checks the ack, the file, the
 * audit log, the channel and the restart flag.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "pelvaro/admin/channel.hpp"
#include "pelvaro/conf/forms.hpp"
#include "pelvaro/conf/load.hpp"
#include "temp_dir.hpp"

namespace pelvaro::admin {
namespace {

using nlohmann::json;
using testing::read_file;
using testing::TempDir;

// Each argument must itself be JSON text, such as "null" or an array literal, because the pieces
// are joined as text and then parsed.
json config_with(const std::string& pipeline, const std::string& brokers, const std::string& ingresses) {
    return json::parse(R"({"pipeline":)" + pipeline + R"(,"broker":)" + brokers + R"(,"ingress":)" +
                       ingresses + "}");
}

// The password "pw" is what the audit log is later searched for, to show that it was masked.
const std::string kB1 = R"([{"name":"b1","host":"127.0.0.1","port":1883,"password":"pw"}])";
const std::string kNs1 = R"({"namespace":"ns1","broker":"b1","client_id":"c1","topic":"a/#"})";
// shared_count 3 makes ns2 a shared entry, so a reload that adds it still counts one lane entry
// for it.
const std::string kNs2 =
    R"({"namespace":"ns2","broker":"b1","client_id":"c2","topic":"b/#","shared_count":3})";

// Each audit record is one line, so counting newlines counts records.
std::size_t audit_lines(const std::filesystem::path& dir) {
    const std::string log = read_file(dir / "session.log.jsonl");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

// The steps share one context and one file, so each step is judged against the file the step
// before it left behind.
TEST(ConfigUpdate, EachPushIsCheckedSavedAuditedAndApplied) {
    TempDir tmp;
    AdminContext ctx;
    ctx.config_path = tmp.path() / "pelvaro.toml";
    ctx.state_dir = tmp.path() / "state";
    auto [tx, rx] = conf::config_update_channel();
    // Reloads leave through this callback; rx is polled after each push to see whether one was
    // sent.
    ctx.config_update_tx = [tx = std::move(tx)](conf::ConfigReload r) mutable { tx.send(std::move(r)); };
    std::atomic<bool> restart{false};
    // The starting file holds b1 and ns1, so the later push of ns1 and ns2 must report ns2 as the
    // only lane to add.
    ASSERT_TRUE(conf::save_config(ctx.config_path,
                                  *conf::config_from_json(config_with("null", kB1, "[" + kNs1 + "]")))
                    .ok());

    struct Step {
        json push;
        bool accepted;
        std::string error_prefix;  // of the ConfigAck's error
        bool saved;                // file rewritten and audit record appended
        // nullopt means no reload may be queued; a value lists the lanes the reload must add.
        std::optional<std::vector<std::string>> reload_adds;
        bool restart;
    };
    const std::string ns1 = "[" + kNs1 + "]", ns12 = "[" + kNs1 + "," + kNs2 + "]";
    // Non-object JSON and form errors are refused as invalid config. The third push is refused
    // with a persistence error, because its ingress still names b1. The first ns1 plus ns2 push is
    // taken and reloads ns2. The identical second push is still saved and audited, but sends no
    // reload. The tick_us change asks for a restart and sends no reload.
    const Step steps[] = {
        {json("text"), false, "invalid config: ", false, std::nullopt, false},
        {json(5), false, "invalid config: ", false, std::nullopt, false},
        {config_with("null", R"([{"name":"b2","host":"h"}])", ns1), false,
         "persistence error: ingress 'ns1' references unknown broker 'b1'", false, std::nullopt, false},
        {config_with(R"({"ring_size":1000})", kB1, ns1), false,
         "invalid config: pipeline.ring_size must be a power of 2, got 1000", false, std::nullopt, false},
        {config_with(R"({"tick_us":0})", kB1, ns1), false,
         "invalid config: pipeline.tick_us must be at least 1, got 0", false, std::nullopt, false},
        {config_with(R"({"egress_queue_depth":0})", kB1, ns1), false,
         "invalid config: pipeline.egress_queue_depth must be at least 1, got 0", false, std::nullopt, false},
        {config_with("null", R"([{"name":"b1","host":"a"},{"name":"b1","host":"b"}])", ns1), false,
         "invalid config: duplicate broker name: 'b1'", false, std::nullopt, false},
        {config_with("null", kB1, ns12), true, "", true, std::vector<std::string>{"ns2"}, false},
        {config_with("null", kB1, ns12), true, "", true, std::nullopt, false},  // same again: no changes
        {config_with(R"({"tick_us":1000})", kB1, "[" + kNs1 + "]"), true, "", true, std::nullopt, true},
    };
    // Pre-increment makes the first push version 101; every ack must echo the version it was
    // given.
    std::uint64_t version = 100;
    for (const auto& s : steps) {
        const std::string before = read_file(ctx.config_path);
        const std::size_t records = audit_lines(ctx.state_dir);
        // Cleared so that each step's restart expectation concerns only its own push.
        restart = false;
        const ConfigAck ack = handle_config_update(ctx, restart, ++version, s.push);
        const std::string label = s.push.dump();
        EXPECT_EQ(ack.version, version);
        EXPECT_EQ(ack.accepted, s.accepted) << label;
        // rfind(prefix, 0) == 0 is a starts-with test; for accepted steps the prefix and the
        // missing error are both empty, and rfind("", 0) returns 0.
        EXPECT_EQ(ack.error.value_or("").rfind(s.error_prefix, 0), 0u)
            << ack.error.value_or("") << " / " << label;
        EXPECT_EQ(ack.error.has_value(), !s.accepted);
        EXPECT_EQ(audit_lines(ctx.state_dir), records + (s.saved ? 1 : 0)) << label;
        if (s.saved) {
            // The saved file, loaded back, must equal the pushed configuration, so the write loses
            // nothing.
            EXPECT_EQ(conf::load_from_file(ctx.config_path), *conf::config_from_json(s.push)) << label;
        } else {
            EXPECT_EQ(read_file(ctx.config_path), before) << label;
        }
        // try_recv does not wait, so any reload must already be queued when handle_config_update
        // returns.
        const auto reload = rx.try_recv();
        EXPECT_EQ(reload.has_value(), s.reload_adds.has_value()) << label;
        if (reload && s.reload_adds) {
            EXPECT_EQ(reload->diff.lanes_to_add, *s.reload_adds);
            EXPECT_EQ(reload->lanes.size(), 2u);  // one per ingress entry, shared ones not expanded
        }
        EXPECT_EQ(restart.load(), s.restart) << label;
    }
    // The audit records carry the pushes as received, passwords masked.
    const std::string log = read_file(ctx.state_dir / "session.log.jsonl");
    // The quoted "pw" must not appear anywhere in the log.
    EXPECT_EQ(log.find("\"pw\""), std::string::npos);
    EXPECT_NE(log.find(R"("password":"***")"), std::string::npos);
    EXPECT_NE(log.find(R"("source":"admin")"), std::string::npos);
}

// Pushes that pass the checks of the configuration's forms but that a start could not run: each is
// refused with its reason, and neither the file nor the audit log changes.
TEST(ConfigUpdate, PushesThatCouldNotRunAreRefusedWithTheirReason) {
    TempDir tmp;
    AdminContext ctx;
    ctx.config_path = tmp.path() / "pelvaro.toml";
    ctx.state_dir = tmp.path() / "state";
    // The memory check does not depend on the test machine.
    ctx.memory_limit = [] { return std::optional(sysinfo::MemoryLimit{std::uint64_t{16} << 30}); };
    std::atomic<bool> restart{false};
    const std::string ns1 = "[" + kNs1 + "]";
    ASSERT_TRUE(
        conf::save_config(ctx.config_path, *conf::config_from_json(config_with("null", kB1, ns1))).ok());
    const std::string before = read_file(ctx.config_path);

    const auto ingress = [](const std::string& fields) {
        return R"([{"namespace":"ns1","broker":"b1",)" + fields + "}]";
    };
    // 70,000 characters overflow the 1024-byte CONNECT and SUBSCRIBE limits named in the expected
    // errors.
    const std::string long_text(70'000, 'x');
    std::string many = "[";
    // Ten thousand separate entries n0 to n9999, all on b1, so the memory check counts 10000
    // lanes, the same as one entry with shared_count 10000.
    for (int i = 0; i < 10'000; ++i) {
        if (i > 0) many += ",";
        many += R"({"namespace":"n)" + std::to_string(i) + R"(","broker":"b1","client_id":"c)" +
                std::to_string(i) + R"(","topic":"t/#"})";
    }
    many += "]";
    // The path is never created, so loading a spec from it must fail.
    const std::string missing = (tmp.path() / "missing.toml").string();
    // Read without a writer, a FIFO held the administration thread for good.
    const std::string fifo = (tmp.path() / "fifo.json").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string memory = "invalid config: not enough memory: ";
    struct Case {
        json push;
        std::string prefix;  // of the ConfigAck's error
        std::string part;    // found in it after the prefix
    };
    // 1099511627776 is 2^40, a power of two, so the form check passes and only the memory check
    // refuses it. The messages show the values the other field keeps: egress_queue_depth 64 and
    // ring_size 16384. /etc/passwd exists but must still fail to load as a spec.
    const Case cases[] = {
        {config_with(R"({"ring_size":1099511627776})", kB1, ns1), memory + "1 lane needs ",
         "with ring_size 1099511627776 and egress_queue_depth 64), this machine has 16.0 GiB"},
        {config_with(R"({"egress_queue_depth":1099511627776})", kB1, ns1), memory + "1 lane needs ",
         "with ring_size 16384 and egress_queue_depth 1099511627776), this machine has 16.0 GiB"},
        {config_with("null", R"([{"name":"b1","host":"h","qos":7}])", ns1),
         "invalid config: broker 'b1': qos must be 0, 1 or 2, got 7", ""},
        {config_with("null", kB1, ingress(R"("client_id":")" + long_text + R"(","topic":"a/#")")),
         "invalid config: ingress 'ns1': CONNECT does not fit in 1024 bytes (client id, user name or "
         "password "
         "too long)",
         ""},
        {config_with("null", kB1, ingress(R"("client_id":"c1","topic":")" + long_text + "\"")),
         "invalid config: ingress 'ns1': SUBSCRIBE does not fit in 1024 bytes (topic filter too long)", ""},
        {config_with("null", kB1,
                     ingress(R"("client_id":"c1","topic":"a/#","hierarchy_spec_file":")" + missing + "\"")),
         "invalid config: ingress 'ns1': Failed to load hierarchy spec '" + missing + "': ", ""},
        {config_with("null", kB1,
                     ingress(R"("client_id":"c1","topic":"a/#","hierarchy_spec_file":")" + fifo + "\"")),
         "invalid config: ingress 'ns1': Failed to load hierarchy spec '" + fifo +
             "': IO error: Is a FIFO, not a regular file",
         ""},
        {config_with("null", kB1,
                     ingress(R"("client_id":"c1","topic":"a/#","hierarchy_spec_file":"/etc/passwd")")),
         "invalid config: ingress 'ns1': Failed to load hierarchy spec '/etc/passwd': ", ""},
        {config_with("null", kB1, ingress(R"("client_id":"c1","topic":"a/#","shared_count":10000)")),
         memory + "10000 lanes need ", "this machine has 16.0 GiB"},
        {config_with("null", kB1, many), memory + "10000 lanes need ", "this machine has 16.0 GiB"},
    };
    ::testing::internal::CaptureStderr();
    // Counting from 0 makes the qos case, the third, version 3; that version is matched in the
    // stderr line below.
    std::uint64_t version = 0;
    for (const auto& c : cases) {
        const ConfigAck ack = handle_config_update(ctx, restart, ++version, c.push);
        const std::string error = ack.error.value_or("");
        EXPECT_FALSE(ack.accepted) << c.prefix;
        EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error.substr(0, 300);
        // The part is searched for only after the prefix; an empty part is found at prefix.size()
        // whenever the error is at least that long.
        EXPECT_NE(error.find(c.part, c.prefix.size()), std::string::npos) << error.substr(0, 300);
        // A refused push must leave the file byte for byte as it was.
        EXPECT_EQ(read_file(ctx.config_path), before) << c.prefix;
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    // None of these pushes was saved, so no audit record was written and the log file was never
    // created.
    EXPECT_FALSE(std::filesystem::exists(ctx.state_dir / "session.log.jsonl"));
    EXPECT_FALSE(restart.load());
    EXPECT_NE(
        log.find("config update v3 \xE2\x80\x94 invalid config: broker 'b1': qos must be 0, 1 or 2, got 7\n"),
        std::string::npos);

    // Within the machine's memory a shared entry is taken: three lanes of about 1.1 GiB.
    const ConfigAck ack = handle_config_update(
        ctx, restart, ++version,
        config_with("null", kB1, ingress(R"("client_id":"c1","topic":"a/#","shared_count":3)")));
    EXPECT_TRUE(ack.accepted) << ack.error.value_or("");
}

// The next start puts the command line over the file: a push that would only fail under it is refused too,
// or it would end the service when the file is next loaded.
TEST(ConfigUpdate, PushesAreCheckedUnderTheCommandLine) {
    TempDir tmp;
    AdminContext ctx;
    ctx.config_path = tmp.path() / "pelvaro.toml";
    ctx.state_dir = tmp.path() / "state";
    ctx.memory_limit = [] { return std::optional(sysinfo::MemoryLimit{std::uint64_t{16} << 30}); };
    const std::string missing = (tmp.path() / "missing.json").string();
    std::atomic<bool> restart{false};
    const json ns1 = config_with("null", kB1, "[" + kNs1 + "]");
    const json ns2 =
        config_with("null", kB1, R"([{"namespace":"ns2","broker":"b1","client_id":"c2","topic":"b/#"}])");
    struct Case {
        const char* label;
        conf::Args args;
        json push;
        std::string error_prefix;  // "" when the push is taken
    };
    conf::Args mapped;
    // Only pushes that contain namespace ns1 pick up this missing spec file.
    mapped.hierarchy_mappings = {"ns1:" + missing};
    conf::Args brokers;
    // Brokers given on the command line take the file's place, so b1 disappears and the push's
    // ingress cannot find it.
    brokers.brokers = {"other:127.0.0.1:1883"};
    const Case cases[] = {
        {"no command line", conf::Args{}, ns1, ""},
        {"a spec mapped to the pushed namespace", mapped, ns1,
         "invalid config: ingress 'ns1': Failed to load hierarchy spec '" + missing + "': "},
        {"a spec mapped to another namespace", mapped, ns2, ""},
        {"brokers from the command line", brokers, ns1,
         "invalid config: ingress for namespace 'ns1' references unknown broker 'b1'. Available: [other]"},
    };
    std::uint64_t version = 0;
    for (const auto& c : cases) {
        // Removed before each case, so the file existing afterwards shows that this push was
        // saved.
        std::filesystem::remove(ctx.config_path);
        // Replaced per case: handle_config_update passes it the pushed Config to get what the next
        // start would run, with that case's arguments laid over it.
        ctx.next_start_config = [args = c.args](conf::Config pushed) {
            return conf::effective_config_with_file(args, std::move(pushed));
        };
        const ConfigAck ack = handle_config_update(ctx, restart, ++version, c.push);
        EXPECT_EQ(ack.accepted, c.error_prefix.empty()) << c.label << ": " << ack.error.value_or("");
        EXPECT_EQ(ack.error.value_or("").rfind(c.error_prefix, 0), 0u)
            << c.label << ": " << ack.error.value_or("");
        // The file is written only for pushes that are taken.
        EXPECT_EQ(std::filesystem::exists(ctx.config_path), c.error_prefix.empty()) << c.label;
    }
}

// The limits are read at every push, and the refusal names the one that refused.
TEST(ConfigUpdate, ThePushIsWeighedAgainstTheLimitThatAppliesNow) {
    TempDir tmp;
    AdminContext ctx;
    ctx.config_path = tmp.path() / "pelvaro.toml";
    ctx.state_dir = tmp.path() / "state";
    std::optional<sysinfo::MemoryLimit> limit;
    // The lambda holds the local by reference, so changing limit between pushes changes what the
    // next check reads.
    ctx.memory_limit = [&limit] { return limit; };
    std::atomic<bool> restart{false};
    // shared_count 8 gives eight lanes from one entry.
    const json eight =
        config_with("null", kB1,
                    R"([{"namespace":"ns1","broker":"b1","client_id":"c1","topic":"a/#","shared_count":8}])");
    using K = sysinfo::MemoryLimitKind;
    const std::uint64_t gib = std::uint64_t{1} << 30;
    // The first four limits, up to 8 GiB, are refused and 24 GiB is accepted, so eight lanes need
    // more than 8 GiB and at most 24 GiB. Each refusal must end with the wording of its limit
    // kind.
    const struct {
        std::optional<sysinfo::MemoryLimit> limit;
        const char* reason;  // "" when the push is taken
    } cases[] = {
        {sysinfo::MemoryLimit{6 * gib, K::AddressSpace},
         "the address-space limit (RLIMIT_AS) leaves 6.0 GiB"},
        {sysinfo::MemoryLimit{4 * gib, K::CgroupV2}, "the cgroup memory limit (memory.max) is 4.0 GiB"},
        {sysinfo::MemoryLimit{2 * gib, K::CgroupV1},
         "the cgroup memory limit (memory.limit_in_bytes) is 2.0 GiB"},
        {sysinfo::MemoryLimit{8 * gib, K::MemTotal}, "this machine has 8.0 GiB"},
        {sysinfo::MemoryLimit{24 * gib, K::AddressSpace}, ""},
    };
    ::testing::internal::CaptureStderr();
    std::uint64_t version = 0;
    for (const auto& c : cases) {
        limit = c.limit;
        const ConfigAck ack = handle_config_update(ctx, restart, ++version, eight);
        // An empty reason marks the case that must be accepted.
        if (*c.reason == '\0') {
            EXPECT_TRUE(ack.accepted) << ack.error.value_or("");
            continue;
        }
        EXPECT_FALSE(ack.accepted);
        const std::string error = ack.error.value_or("");
        EXPECT_EQ(error.rfind("invalid config: not enough memory: 8 lanes need ", 0), 0u) << error;
        // An ends-with test on the last strlen(reason) characters; the min keeps substr in range
        // when the error is shorter than the reason.
        EXPECT_EQ(error.substr(error.size() - std::min(error.size(), std::strlen(c.reason))), c.reason);
        // Every case before this point was refused, so the file must still not exist.
        EXPECT_FALSE(std::filesystem::exists(ctx.config_path)) << c.reason;
    }
    ::testing::internal::GetCapturedStderr();
}

TEST(ConfigUpdate, AFileThatCannotBeWrittenRefusesThePushWithoutAuditRecord) {
    TempDir tmp;
    testing::write_file(tmp.path() / "file", "x");  // a file where the parent directory should be
    AdminContext ctx;
    // The parent of the config path is a regular file, so creating the directory fails before
    // anything is written.
    ctx.config_path = tmp.path() / "file" / "pelvaro.toml";
    ctx.state_dir = tmp.path() / "state";
    std::atomic<bool> restart{false};
    const ConfigAck ack = handle_config_update(ctx, restart, 3, config_with("null", kB1, "[" + kNs1 + "]"));
    EXPECT_FALSE(ack.accepted);
    EXPECT_EQ(ack.error.value_or("").rfind("persistence error: failed to create directory ", 0), 0u)
        << ack.error.value_or("");
    // A push that could not be saved neither requests a restart nor leaves an audit record.
    EXPECT_FALSE(restart.load());
    EXPECT_FALSE(std::filesystem::exists(ctx.state_dir / "session.log.jsonl"));
}

TEST(ConfigUpdate, MissingFileIsComparedWithTheDefaultsAndWritten) {
    TempDir tmp;
    AdminContext ctx;
    // The sub directory does not exist yet, so saving must create it.
    ctx.config_path = tmp.path() / "sub" / "pelvaro.toml";
    ctx.state_dir = tmp.path() / "state";
    std::atomic<bool> restart{false};
    const ConfigAck ack = handle_config_update(ctx, restart, 1, config_with("null", kB1, "[" + kNs1 + "]"));
    EXPECT_TRUE(ack.accepted) << ack.error.value_or("");
    EXPECT_TRUE(std::filesystem::exists(ctx.config_path));
    // Zero-initialised, so the mode checked below comes only from a successful stat.
    struct stat st {};
    ASSERT_EQ(::stat(ctx.config_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds broker passwords
}

}  // namespace
}  // namespace pelvaro::admin
