/*
 * Builds the effective configuration in layers: built-in defaults, then a TOML file chosen by
 * find_config_file, then environment overrides, then command-line values, then validation. Field
 * values overlay one by one through take and present, so a value unset in an upper layer never
 * clears one set below it. The broker and ingress lists are instead replaced whole whenever the
 * upper layer has any entry. effective_config_with_file runs the same layers on an already parsed
 * file instead of reading one.
 */
#include "pelvaro/conf/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pelvaro/conf/env.hpp"
#include "pelvaro/log/line.hpp"
#include "pelvaro/utf8/utf8.hpp"
#include "source_text.hpp"

namespace pelvaro::conf {

namespace {

// Any stat failure, not only a missing file, reads as absent.
bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Reads 64 KiB at a time until read returns 0, retrying on EINTR, and closes the descriptor on
// every path after a successful open. UTF-8 is checked once, after the whole file is in memory.
Result<std::string, IoError> read_utf8_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(IoError::from_errno(errno));
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first so that close cannot overwrite it before it is reported.
            const int code = errno;
            ::close(fd);
            return err(IoError::from_errno(code));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!utf8::valid(text)) return err(IoError::invalid_data("stream did not contain valid UTF-8"));
    return text;
}

// Copies only a present value, so a field absent in the upper layer keeps the lower one.
template <class T>
void take(std::optional<T>& base, const std::optional<T>& file) {
    if (file) base = file;
}

// Creates an empty section on demand so fields can be taken into it. After the call the section is
// present even if nothing is then taken into it.
template <class T>
T& present(std::optional<T>& section) {
    if (!section) section.emplace();
    return *section;
}

// Reads, parses and converts one file; no defaults are applied.
Result<Config, ConfigError> read_config_file(const std::filesystem::path& path) {
    auto text = read_utf8_file(path);
    // A read failure becomes a file_read error, while failures in both TOML parsing and conversion
    // become parse errors.
    if (!text) return err(ConfigError::file_read(std::move(text).error()));
    auto input = std::make_shared<const std::string>(std::move(*text));
    auto document = toml::parse(input);
    if (!document) return err(ConfigError::parse(std::move(document).error()));
    auto config = config_from_toml(*document, input);
    if (!config) return err(ConfigError::parse(std::move(config).error()));
    return std::move(*config);
}

}  // namespace

// An explicit --config path is returned as given, existing or not. Otherwise the directory from
// PELVARO_CONFIG_DIR (the current directory when it is unset or not UTF-8) is tried for
// pelvaro.toml. config.toml in that directory is returned unchecked when pelvaro.toml is absent.
std::filesystem::path find_config_file(const Args& args) {
    if (args.config) return std::filesystem::path(*args.config);
    const std::filesystem::path dir = detail::env_text("PELVARO_CONFIG_DIR").value_or(".");
    auto preferred = dir / "pelvaro.toml";
    if (path_exists(preferred)) return preferred;
    return dir / "config.toml";
}

// Any read, parse or conversion failure is dropped, and the built-in defaults are returned in
// place of the file.
Config load_from_file(const std::filesystem::path& path) {
    auto config = read_config_file(path);
    if (!config) return default_config();
    return std::move(*config);
}

// Scalar fields merge one at a time, and a section absent from the file leaves the base section
// untouched.
void merge_config(Config& base, Config file) {
    if (file.pipeline) {
        auto& p = present(base.pipeline);
        take(p.tick_us, file.pipeline->tick_us);
        take(p.egress_queue_depth, file.pipeline->egress_queue_depth);
        take(p.ring_size, file.pipeline->ring_size);
    }
    if (file.threading) {
        auto& t = present(base.threading);
        take(t.cpu_pin, file.threading->cpu_pin);
        take(t.scheduling, file.threading->scheduling);
        take(t.realtime_priority, file.threading->realtime_priority);
    }
    // A file with even one broker replaces every base broker, while an empty list in the file
    // keeps the base list. Ingress works the same way.
    if (!file.broker.empty()) base.broker = std::move(file.broker);
    if (!file.ingress.empty()) base.ingress = std::move(file.ingress);
    if (file.strovik) {
        auto& s = present(base.strovik);
        take(s.addr, file.strovik->addr);
        take(s.port, file.strovik->port);
    }
    if (file.persistence) {
        auto& p = present(base.persistence);
        take(p.addr, file.persistence->addr);
        take(p.port, file.persistence->port);
        take(p.enabled, file.persistence->enabled);
    }
    if (file.admin) {
        auto& a = present(base.admin);
        take(a.host, file.admin->host);
        take(a.port, file.admin->port);
    }
}

// A mapping fills only entries of its namespace that have no spec file yet. So a spec file already
// set wins, and of several mappings for one namespace the first applies. A mapping whose namespace
// has no entry does nothing.
Config apply_hierarchy_mappings(Config config, std::vector<HierarchyMapping> mappings) {
    for (const auto& [ns, spec_file] : mappings) {
        for (auto& entry : config.ingress) {
            if (entry.namespace_ == ns && !entry.hierarchy_spec_file) entry.hierarchy_spec_file = spec_file;
        }
    }
    return config;
}

namespace {

// First broker whose name matches, or nullptr when none does.
const BrokerConfig* broker_of(const Config& config, const IngressConfig& entry) {
    for (const auto& b : config.broker) {
        if (b.name == entry.broker) return &b;
    }
    return nullptr;
}

// The position is shown counting from one, so index 0 reads "ingress entry 1".
std::string entry_text(const Config& config, std::size_t i) {
    const IngressConfig& e = config.ingress[i];
    return "ingress entry " + std::to_string(i + 1) + " (namespace '" + e.namespace_ + "', broker '" +
           e.broker + "')";
}

// Two lanes that connect to one broker (host and port) with one client id take the session from each
// other all the time. Allowed, as stored configurations may hold it, but named. A shared subscription gives
// each of its lanes a client id of its own.
void warn_shared_client_ids(const Config& config) {
    // Entries with a shared count above 1, and entries whose broker is unknown, yield nullptr and
    // are never compared.
    const auto lane_of = [&](std::size_t i) -> const BrokerConfig* {
        const IngressConfig& e = config.ingress[i];
        if (e.shared_count.value_or(1) > 1) return nullptr;
        return broker_of(config, e);
    };
    for (std::size_t i = 0; i < config.ingress.size(); ++i) {
        const BrokerConfig* bi = lane_of(i);
        if (bi == nullptr) continue;
        // Each entry is compared only with earlier ones, and the break stops at the first match.
        // So three clashing entries give two warnings, 1 with 2 and 1 with 3, not three.
        for (std::size_t k = 0; k < i; ++k) {
            const BrokerConfig* bk = lane_of(k);
            if (bk == nullptr || bk->host != bi->host || bk->port != bi->port ||
                config.ingress[k].client_id != config.ingress[i].client_id) {
                continue;
            }
            log::escaped_line("[config] warning: " + entry_text(config, k) + " and " + entry_text(config, i) +
                              " connect to " + bi->host + ":" + std::to_string(bi->port) +
                              " with the same client_id '" + config.ingress[i].client_id +
                              "': they will take the session from each other");
            break;
        }
    }
}

}  // namespace

Result<Config, ConfigError> validate_config(Config config) {
    // An unset key is checked at its built-in default.
    const PipelineConfig defaults = *default_config().pipeline;
    const PipelineConfig& set = config.pipeline ? *config.pipeline : defaults;
    // A power of two has a single bit set, and ring & (ring - 1) clears it: 1024 & 1023 is 0 and
    // passes, while 1000 & 999 is 992 and fails. Zero needs its own test because 0 & (0 - 1) is
    // also 0.
    const std::uint64_t ring = set.ring_size.value_or(*defaults.ring_size);
    if (ring == 0 || (ring & (ring - 1)) != 0) {
        return err(
            ConfigError::invalid("pipeline.ring_size must be a power of 2, got " + std::to_string(ring)));
    }
    // An egress queue needs a slot to hold a batch; a depth of 0 would make every batch a drop.
    const std::uint64_t depth = set.egress_queue_depth.value_or(*defaults.egress_queue_depth);
    if (depth == 0) {
        return err(ConfigError::invalid("pipeline.egress_queue_depth must be at least 1, got 0"));
    }
    // Checks run in the order ring size, queue depth, broker references, duplicate names, and the
    // first failure is returned. The message for an unknown broker lists every configured broker
    // name in list order.
    for (const auto& entry : config.ingress) {
        bool known = false;
        for (const auto& b : config.broker) known = known || b.name == entry.broker;
        if (known) continue;
        std::string names;
        for (const auto& b : config.broker) {
            if (!names.empty()) names += ", ";
            names += b.name;
        }
        return err(ConfigError::invalid("ingress for namespace '" + entry.namespace_ +
                                        "' references unknown broker '" + entry.broker + "'. Available: [" +
                                        names + "]"));
    }
    // Each broker is compared with all earlier ones, and a repeated name fails at its second
    // occurrence.
    for (std::size_t i = 0; i < config.broker.size(); ++i) {
        for (std::size_t k = 0; k < i; ++k) {
            if (config.broker[k].name == config.broker[i].name) {
                return err(ConfigError::invalid("duplicate broker name: '" + config.broker[i].name + "'"));
            }
        }
    }
    // A client-id clash only writes a warning line and never fails validation.
    warn_shared_client_ids(config);
    return config;
}

namespace {

// The command line's list entries, parsed before any file is read: a malformed one is the error whatever
// the file holds.
struct CommandLineEntries {
    std::vector<BrokerConfig> brokers;
    std::vector<IngressConfig> ingress;
    std::vector<HierarchyMapping> mappings;
};

// Stops at the first malformed item, checking brokers before ingress before mappings. The parser's
// message is wrapped as an I/O error.
Result<CommandLineEntries, ServiceError> command_line_entries(const Args& args) {
    CommandLineEntries out;
    for (const auto& text : args.brokers) {
        auto b = parse_broker_spec(text);
        if (!b) return err(ServiceError::io(IoError::other("Invalid broker configuration: " + b.error())));
        out.brokers.push_back(std::move(*b));
    }
    for (const auto& text : args.ingress) {
        auto in = parse_ingress_spec(text);
        if (!in) return err(ServiceError::io(IoError::other("Invalid ingress configuration: " + in.error())));
        out.ingress.push_back(std::move(*in));
    }
    for (const auto& text : args.hierarchy_mappings) {
        auto m = parse_hierarchy_mapping(text);
        if (!m) return err(ServiceError::io(IoError::other("Invalid hierarchy mapping: " + m.error())));
        out.mappings.push_back(std::move(*m));
    }
    return out;
}

// The environment and the command line over `config` (the built-in defaults with the file merged), then
// validation.
Result<Config, ServiceError> environment_and_command_line_over(Config config, const Args& args,
                                                               CommandLineEntries entries) {
    // Environment overrides apply before command-line values, so an option wins over a variable
    // for the same field.
    config = apply_env_overrides(std::move(config));

    // These present calls make the pipeline, threading, strovik, persistence and admin sections
    // exist in every result, even when no option is given.
    auto& pipeline = present(config.pipeline);
    take(pipeline.tick_us, args.tick_us);
    take(pipeline.egress_queue_depth, args.egress_queue_depth);
    take(pipeline.ring_size, args.ring_size);
    take(present(config.threading).cpu_pin, args.cpu_pin);
    if (!entries.brokers.empty()) config.broker = std::move(entries.brokers);
    if (!entries.ingress.empty()) config.ingress = std::move(entries.ingress);
    auto& strovik = present(config.strovik);
    take(strovik.addr, args.strovik_addr);
    take(strovik.port, args.strovik_port);
    auto& persistence = present(config.persistence);
    take(persistence.addr, args.persistence_addr);
    take(persistence.port, args.persistence_port);
    take(persistence.enabled, args.persistence_enabled);

    // Mappings run after the ingress list is final, so they reach entries from the command line as
    // well as those from the file.
    config = apply_hierarchy_mappings(std::move(config), std::move(entries.mappings));
    auto& admin = present(config.admin);
    take(admin.host, args.admin_host);
    take(admin.port, args.admin_port);

    auto valid = validate_config(std::move(config));
    if (!valid) return err(ServiceError::config(std::move(valid).error()));
    return std::move(*valid);
}

}  // namespace

Result<Config, ServiceError> load_effective_config(const Args& args) {
    auto entries = command_line_entries(args);
    if (!entries) return err(std::move(entries).error());
    Config config = default_config();
    const auto path = find_config_file(args);
    // A missing file is not an error and the defaults carry on. A file that exists but cannot be
    // read, parsed or converted fails the load.
    if (path_exists(path)) {
        auto file = read_config_file(path);
        if (!file) return err(ServiceError::config(std::move(file).error()));
        merge_config(config, std::move(*file));
    }
    return environment_and_command_line_over(std::move(config), args, std::move(*entries));
}

// Command-line entries are still parsed first, so a bad one is reported before any merging.
Result<Config, ServiceError> effective_config_with_file(const Args& args, Config file) {
    auto entries = command_line_entries(args);
    if (!entries) return err(std::move(entries).error());
    Config config = default_config();
    merge_config(config, std::move(file));
    return environment_and_command_line_over(std::move(config), args, std::move(*entries));
}

}  // namespace pelvaro::conf
