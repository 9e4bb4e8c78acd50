/*
 * Checks build_runtime_plan and choose_process_id from runtime.hpp. Each RuntimePlanBuild test
 * writes a pelvaro.toml through with(), which puts in the path of the spec file that SetUp wrote,
 * and passes the resulting Args to build_runtime_plan. The tests then read either the plan held by
 * the returned pipeline or the text of the error. SetUp removes every PELVARO_ variable first, so
 * only the written file decides the result.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "runtime.hpp"

namespace pelvaro::service {
namespace {

// A configuration file in a fresh directory, and no PELVARO_ variable that could change the load.
class RuntimePlanBuild : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX inside the buffer itself, so the string must be
        // writable and must end with exactly those six characters.
        std::string pattern = (std::filesystem::temp_directory_path() / "pelvaro-plan-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            // rfind at position 0 is a prefix test, and the variable's name is the part before the
            // first '='.
            if (entry.rfind("PELVARO_", 0) == 0) names_.push_back(entry.substr(0, entry.find('=')));
        }
        // Names are gathered first and unset afterwards, because unsetenv changes the environ
        // array that the loop above walks.
        for (const auto& n : names_) ::unsetenv(n.c_str());
        // A plan is built only for hierarchy spec files that load and compile.
        std::ofstream(spec_file()) << "version = 1\n[[hierarchy_fields]]\nname = \"site\"\n"
                                      "[[category_markers]]\ntoken = \"DDATA\"\n";
    }
    // remove_all takes spec.toml and pelvaro.toml away together with the directory.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string spec_file() const { return (dir_ / "spec.toml").string(); }

    // "@SPEC@" in `toml` stands for the spec file.
    conf::Args with(std::string toml) {
        // Only the first @SPEC@ is replaced, and 6 is its length.
        if (const auto at = toml.find("@SPEC@"); at != std::string::npos) toml.replace(at, 6, spec_file());
        const auto path = dir_ / "pelvaro.toml";
        // Every call writes the same pelvaro.toml, so a second call overwrites the first.
        std::ofstream(path) << toml;
        conf::Args args;
        args.config = path.string();
        return args;
    }

  private:
    std::filesystem::path dir_;
    std::vector<std::string> names_;
};

// The ingress entry "a" with shared_count = 2 becomes two lanes and "b" becomes one, so the plan
// holds three. There is no [pipeline] section, so the plan's sizes come from defaults.
constexpr const char* kTwoEntries = R"(
[threading]
cpu_pin = false
realtime_priority = 50

[persistence]
addr = "10.1.1.1"
enabled = true

[strovik]
addr = ""

[[broker]]
name = "b1"
host = "h1"
password = "secret"

[[ingress]]
namespace = "a"
broker = "b1"
client_id = "edge"
topic = "spBv1.0/#"
shared_count = 2
hierarchy_spec_file = "@SPEC@"

[[ingress]]
namespace = "b"
broker = "b1"
client_id = "solo"
topic = "x/y"
)";

TEST_F(RuntimePlanBuild, ExpandsLanesAndFillsThePlan) {
    auto runtime = build_runtime_plan(with(kTwoEntries), 42, std::nullopt);
    ASSERT_TRUE(runtime.ok()) << runtime.error().debug();
    const engine::RuntimePlan& plan = runtime->pipeline.plan();
    ASSERT_EQ(plan.lanes.size(), 3U);
    // Lanes of a shared entry subscribe through the $share/workers/ prefix. The unshared entry
    // keeps its client id as written and a shared_count of 1.
    EXPECT_EQ(plan.lanes[0].topic, "$share/workers/spBv1.0/#");
    EXPECT_EQ(plan.lanes[1].client_id.rfind("edge-1-", 0), 0U);
    EXPECT_EQ(plan.lanes[2].client_id, "solo");
    EXPECT_EQ(plan.lanes[2].shared_count, 1);
    // An empty strovik address still gets its port, giving ":50054", while persistence gets
    // ":50053" after its host.
    EXPECT_EQ(plan.strovik_endpoint, ":50054");
    EXPECT_EQ(plan.persistence_endpoint, "10.1.1.1:50053");
    EXPECT_TRUE(plan.persistence_enabled);
    // These are the defaults: a 5000 µs tick, a ring of 16384, a queue depth of 64 and an arena of
    // 268435456 bytes (2^28).
    EXPECT_EQ(plan.tick_interval, engine::TickInterval::from_micros(5000));
    EXPECT_EQ(plan.ring_size, 16384U);
    EXPECT_EQ(plan.egress_queue_depth, 64U);
    EXPECT_EQ(plan.arena_capacity, 268435456U);
    EXPECT_EQ(plan.process_id, 42);
    EXPECT_EQ(plan.threading.realtime_priority, 50);
    EXPECT_EQ(plan.frame_flags, 1);
    EXPECT_FALSE(plan.metrics_sender.has_value());
    EXPECT_FALSE(runtime->pipeline.running());
    EXPECT_FALSE(runtime->cpu_pin);
    // The spec path is listed once per lane of ingress "a", so it appears twice. Entry "b" names
    // no spec file and adds nothing.
    const HierarchySpecs twice = {{"a", spec_file()}, {"a", spec_file()}};
    EXPECT_EQ(runtime->hierarchy_specs, twice);

    // A second build from the same file gives lane 0 a different client id, so the part after
    // "edge-1-" is drawn anew on each build.
    auto again = build_runtime_plan(with(kTwoEntries), 42, std::nullopt);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again->pipeline.plan().lanes[0].client_id, plan.lanes[0].client_id)
        << "each build draws new ids";
}

// A broker with no ingress entry is refused with a waiting message rather than a configuration
// error.
TEST_F(RuntimePlanBuild, NoIngressWaitsForConfiguration) {
    auto runtime = build_runtime_plan(with("[[broker]]\nname = \"b\"\nhost = \"h\"\n"), 1, std::nullopt);
    ASSERT_FALSE(runtime.ok());
    EXPECT_EQ(runtime.error().display(), "Waiting for config: no broker/ingress defined");
}

TEST_F(RuntimePlanBuild, InvalidConfigurationIsAConfigError) {
    // 1000 is not a power of two, so validation refuses the file before any plan is built.
    auto runtime = build_runtime_plan(with("[pipeline]\nring_size = 1000\n"), 1, std::nullopt);
    ASSERT_FALSE(runtime.ok());
    EXPECT_EQ(
        runtime.error().display(),
        "Configuration Error: Invalid configuration: pipeline.ring_size must be a power of 2, got 1000");
}

// Where the process id came from, as the status report names it.
TEST_F(RuntimePlanBuild, ProcessIdSource) {
    struct Case {
        std::optional<std::uint16_t> cli;
        const char* env;                  // PELVARO_PROCESS_ID; nullptr: unset
        std::optional<std::uint16_t> id;  // none: random
        std::string source;
    };
    // A command-line id wins over the environment and is not range-checked (4000). From the
    // environment, "+7" reads as 7 and 1023 is the largest value taken. 1024, non-numeric text or
    // an unset variable all fall back to a random id.
    const Case cases[] = {
        {12, "7", 12, "CLI"},
        {4000, nullptr, 4000, "CLI"},  // the command line is taken as given
        {std::nullopt, "+7", 7, "PELVARO_PROCESS_ID"},
        {std::nullopt, "1023", 1023, "PELVARO_PROCESS_ID"},
        {std::nullopt, "1024", std::nullopt, "random"},
        {std::nullopt, "abc", std::nullopt, "random"},
        {std::nullopt, nullptr, std::nullopt, "random"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "<unset>") + (c.cli ? " with --process-id" : ""));
        // The ternary only picks which call runs, setting or clearing the variable for this case.
        c.env ? ::setenv("PELVARO_PROCESS_ID", c.env, 1) : ::unsetenv("PELVARO_PROCESS_ID");
        ::testing::internal::CaptureStderr();  // the warning for a number over 1023
        const ProcessIdChoice got = choose_process_id(c.cli);
        (void)::testing::internal::GetCapturedStderr();
        EXPECT_EQ(got.source, c.source);
        if (c.id) {
            EXPECT_EQ(got.id, *c.id);
        } else {
            // A random id cannot be predicted, so only its upper bound of 1023 is checked.
            EXPECT_LE(got.id, 1023);
        }
    }
    ::unsetenv("PELVARO_PROCESS_ID");
}

}  // namespace
}  // namespace pelvaro::service
