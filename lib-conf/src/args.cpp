/*
 * Parses the command line into Args with CLI11. build binds each option to a text slot in RawArgs
 * and attaches its validators. parse_command_line runs the parser and turns help, version and
 * parse failures into a CommandLineExit, and convert then reads the validated text into typed
 * optional fields. RawArgs must stay alive while the parser runs, since the options write into it.
 * parse_args_or_exit prints and ends the process for any outcome that is not Args, and the spec
 * parsers split broker, ingress and hierarchy values at ':' into their config structs.
 */
#include "pelvaro/conf/args.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

#include "pelvaro/log/line.hpp"
#include "pelvaro/utf8/escape.hpp"
#include "pelvaro/utf8/utf8.hpp"
#include "source_text.hpp"

namespace pelvaro::conf {

namespace {

using detail::parse_uint;

// kName doubles as the program name in help and version output, and as the first argument put in
// when argv is empty.
constexpr std::string_view kName = "pelvaro";
constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kAbout = "A Sparkplug MQTT to Strovik data pipeline";

// Numbers are plain decimal (an optional '+'); the parser's own conversions would also take hex,
// octal and digit separators.
template <class T>
CLI::Validator decimal(const char* type_text) {
    // An empty string from the callback means the value passes; any other string is the error
    // message CLI11 reports.
    return CLI::Validator(
        [type_text](std::string& value) -> std::string {
            // The test is parse_uint<T> itself, the same call number() repeats on the same text,
            // so a value that passes here converts there.
            if (parse_uint<T>(value)) return {};
            return "'" + value + "' is not a valid " + type_text;
        },
        "", std::string("decimal ") + type_text);
}

// Every value becomes configuration text that reaches JSON, Arrow dictionaries and the audit log, all of
// which must be UTF-8. The bytes are not echoed: a broker value may carry a password.
CLI::Validator utf8_text() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            const auto bad = utf8::first_invalid(value);
            if (!bad) return {};
            // Only the offending byte is named, as two uppercase hex digits taken from its high
            // and low nibbles: byte 0xC3 at offset 4 gives "(byte 0xC3 at offset 4)".
            static constexpr char kHex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(value[*bad]);
            return std::string("value is not valid UTF-8 (byte 0x") + kHex[byte >> 4] + kHex[byte & 15] +
                   " at offset " + std::to_string(*bad) + ")";
        },
        "", "UTF-8");
}

CLI::Validator boolean() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            // Only the exact lowercase words pass, so "True", "1" or "yes" are rejected and flag()
            // has just two texts to tell apart.
            if (value == "true" || value == "false") return {};
            return "'" + value + "' is not true or false";
        },
        "", "true|false");
}

// The stock layout, without the trailing blanks it leaves after options that have no help text.
class HelpFormatter : public CLI::Formatter {
  public:
    // Walks the stock text line by line and cuts the spaces before each newline and at the very
    // end. Newlines are kept as they were, so a text with no newline comes back trimmed and
    // without one added.
    std::string make_option(const CLI::Option* opt, bool is_positional) const override {
        std::string line = CLI::Formatter::make_option(opt, is_positional);
        std::string out;
        out.reserve(line.size());
        std::size_t start = 0;
        while (start < line.size()) {
            std::size_t end = line.find('\n', start);
            const bool has_newline = end != std::string::npos;
            if (!has_newline) end = line.size();
            std::size_t trimmed = end;
            while (trimmed > start && line[trimmed - 1] == ' ') --trimmed;
            out.append(line, start, trimmed - start);
            if (has_newline) out += '\n';
            // With no newline, end is the size, so start moves past it and the loop ends.
            start = end + 1;
        }
        return out;
    }
};

// Text-valued options: each converts to its typed field once CLI11 has validated it.
struct RawOption {
    // build sets option, which lets get() tell an option left out (count zero) from one given as
    // an empty string, which returns "".
    std::string text;
    CLI::Option* option = nullptr;
    std::optional<std::string> get() const {
        if (option == nullptr || option->count() == 0) return std::nullopt;
        return text;
    }
};

struct RawArgs {
    RawOption config, tick_us, egress_queue_depth, ring_size, cpu_pin;
    std::vector<std::string> brokers, ingress;
    RawOption strovik_addr, strovik_port, persistence_addr, persistence_port, persistence_enabled;
    std::vector<std::string> hierarchy;
    RawOption process_id, admin_host, admin_port;
};

// Dereferences the parse without a check, so each option read here must carry decimal<T> for the
// same T in build.
template <class T>
std::optional<T> number(const RawOption& raw) {
    const auto text = raw.get();
    if (!text) return std::nullopt;
    return *parse_uint<T>(*text);
}

// Any text other than "true" maps to false; the boolean validator leaves only "false" for that.
std::optional<bool> flag(const RawOption& raw) {
    const auto text = raw.get();
    if (!text) return std::nullopt;
    return *text == "true";
}

void build(CLI::App& app, RawArgs& raw) {
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string(kName) + " " + std::string(kVersion), "Print version");
    // Stops CLI11 from capturing the bound empty strings as default values.
    app.option_defaults()->always_capture_default(false);
    auto formatter = std::make_shared<HelpFormatter>();
    // Wide enough that the longest option and value name share a line with their help text.
    formatter->column_width(46);
    app.formatter(formatter);

    auto single = [&](const char* names, RawOption& target, const char* value_name, const char* help) {
        auto* opt = app.add_option(names, target.text, help);
        target.option = opt;
        opt->type_name(value_name);
        // Throw makes a second occurrence of the option a parse error rather than letting one
        // value win.
        opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        // First, so a number or flag that is not UTF-8 gets this message rather than one echoing its bytes.
        opt->check(utf8_text());
        return opt;
    };
    auto repeated = [&](const char* names, std::vector<std::string>& target, const char* value_name,
                        const char* help) {
        auto* opt = app.add_option(names, target, help);
        // Each occurrence takes exactly one value, so in "-b a b" the second b is not taken by -b.
        // TakeAll keeps every occurrence, in order.
        opt->type_name(value_name)->expected(1)->allow_extra_args(false);
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        opt->check(utf8_text());
        return opt;
    };

    single("-c,--config", raw.config, "FILE", "Configuration file path (TOML)");
    single("-t,--tick-us", raw.tick_us, "MICROSECONDS",
           "Flush interval in microseconds (default: 5000 = 5ms)")
        ->check(decimal<std::uint64_t>("u64"));
    single("--egress-queue-depth", raw.egress_queue_depth, "DEPTH",
           "Batch queue depth between consumer and IPC sender (default: 64)")
        ->check(decimal<std::uint64_t>("u64"));
    single("--ring-size", raw.ring_size, "SIZE",
           "[advanced] Message ring slots per lane, a power of two (default: 16384)")
        ->check(decimal<std::uint64_t>("u64"));
    single("--cpu-pin", raw.cpu_pin, "CPU_PIN",
           "Pin consumer threads to CPU cores (default: true). Linux only")
        ->check(boolean());
    repeated("-b,--broker", raw.brokers, "BROKER", "MQTT broker: \"NAME:host:port[:username:password]\"");
    repeated("-i,--ingress", raw.ingress, "INGRESS",
             "MQTT ingress: \"[NAMESPACE:]BROKER:client_id:[shared_count:]topic\"");
    single("--strovik-addr", raw.strovik_addr, "HOST", "");
    single("--strovik-port", raw.strovik_port, "PORT", "")->check(decimal<std::uint16_t>("u16"));
    single("--persistence-addr", raw.persistence_addr, "HOST", "");
    single("--persistence-port", raw.persistence_port, "PORT", "")->check(decimal<std::uint16_t>("u16"));
    single("--persistence-enabled", raw.persistence_enabled, "PERSISTENCE_ENABLED", "")->check(boolean());
    repeated("--hierarchy", raw.hierarchy, "NAMESPACE:SPEC_FILE",
             "Map a hierarchy spec to a namespace: \"NAMESPACE:SPEC_FILE\"");
    single("--process-id", raw.process_id, "ID", "Process ID for distributed snapshot_id (0-1023)")
        ->check(decimal<std::uint16_t>("u16"));
    single("--admin-host", raw.admin_host, "HOST", "");
    single("--admin-port", raw.admin_port, "PORT", "")->check(decimal<std::uint16_t>("u16"));
}

// Runs once, after a successful parse. brokers, ingress and hierarchy are moved out, which leaves
// raw's lists empty.
Args convert(RawArgs& raw) {
    Args a;
    a.config = raw.config.get();
    a.tick_us = number<std::uint64_t>(raw.tick_us);
    a.egress_queue_depth = number<std::uint64_t>(raw.egress_queue_depth);
    a.ring_size = number<std::uint64_t>(raw.ring_size);
    a.cpu_pin = flag(raw.cpu_pin);
    a.brokers = std::move(raw.brokers);
    a.ingress = std::move(raw.ingress);
    a.strovik_addr = raw.strovik_addr.get();
    a.strovik_port = number<std::uint16_t>(raw.strovik_port);
    a.persistence_addr = raw.persistence_addr.get();
    a.persistence_port = number<std::uint16_t>(raw.persistence_port);
    a.persistence_enabled = flag(raw.persistence_enabled);
    a.hierarchy_mappings = std::move(raw.hierarchy);
    a.process_id = number<std::uint16_t>(raw.process_id);
    a.admin_host = raw.admin_host.get();
    a.admin_port = number<std::uint16_t>(raw.admin_port);
    return a;
}

// Splits at ':' into at most `max_parts`; the last part keeps every further ':'.
std::vector<std::string_view> split_parts(std::string_view text, std::size_t max_parts) {
    // Example: "a:b:c:d:e:f" with max_parts 5 gives a, b, c, d and "e:f". Text without ':', or
    // empty text, gives one part. The loop stops one short of max_parts so the remainder always
    // fills the last slot.
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < max_parts) {
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) break;
        parts.push_back(text.substr(0, colon));
        text.remove_prefix(colon + 1);
    }
    parts.push_back(text);
    return parts;
}

}  // namespace

std::variant<Args, CommandLineExit> parse_command_line(std::span<const std::string> argv) {
    CLI::App app{std::string(kAbout), std::string(kName)};
    RawArgs raw;
    build(app, raw);
    std::vector<const char*> pointers;
    pointers.reserve(argv.size() + 1);
    // CLI11 treats the first element as the program name, so an empty argv gets kName in that
    // place.
    if (argv.empty()) pointers.push_back(kName.data());
    for (const std::string& a : argv) pointers.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(pointers.size()), pointers.data());
    } catch (const CLI::CallForHelp&) {
        // Help and version go to out with status 0. Any other parse failure becomes status 2, with
        // the message and usage on err.
        return CommandLineExit{0, app.help(), ""};
    } catch (const CLI::CallForVersion&) {
        return CommandLineExit{0, std::string(kName) + " " + std::string(kVersion) + "\n", ""};
    } catch (const CLI::ParseError& e) {
        // The parser quotes stray arguments as given: their controls and malformed bytes are shown escaped.
        return CommandLineExit{2, "",
                               "error: " + utf8::escape_log(e.what()) +
                                   "\n\nUsage: pelvaro [OPTIONS]\n\nRun with --help for more information.\n"};
    }
    return convert(raw);
}

// On an exit outcome, prints out to stdout and err through log::lines, flushes stdout, then exits
// with the outcome's status; only a successful parse returns.
Args parse_args_or_exit(int argc, const char* const* argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto outcome = parse_command_line(args);
    if (auto* parsed = std::get_if<Args>(&outcome)) return std::move(*parsed);
    const auto& exit_request = std::get<CommandLineExit>(outcome);
    std::fputs(exit_request.out.c_str(), stdout);
    log::lines(exit_request.err);
    std::fflush(stdout);
    std::exit(exit_request.status);
}

Result<BrokerConfig, std::string> parse_broker_spec(std::string_view text) {
    // At most five parts, so a password keeps any ':' it contains: "m:h:1883:u:p:w" gives password
    // "p:w". Credentials are set only when all five parts are present.
    const auto parts = split_parts(text, 5);
    if (parts.size() < 3) return err("broker requires at least NAME:host:port, got: " + std::string(text));
    const auto port = parse_uint<std::uint16_t>(parts[2]);
    if (!port) {
        // The whole text is shown; a password in it is not.
        std::string shown(text);
        // With five parts the last one is masked: "m:h:x:u:secret" is shown as "m:h:x:u:***".
        if (parts.size() == 5) {
            shown = std::string(parts[0]) + ":" + std::string(parts[1]) + ":" + std::string(parts[2]) + ":" +
                    std::string(parts[3]) + ":***";
        }
        return err("invalid port '" + std::string(parts[2]) + "' in broker: " + shown);
    }
    BrokerConfig b;
    b.name = parts[0];
    b.host = parts[1];
    b.port = *port;
    if (parts.size() == 5) {
        b.username = std::string(parts[3]);
        b.password = std::string(parts[4]);
    }
    return b;
}

Result<IngressConfig, std::string> parse_ingress_spec(std::string_view text) {
    const auto parts = split_parts(text, 5);
    IngressConfig in;
    switch (parts.size()) {
        case 3:
            in.broker = parts[0];
            in.client_id = parts[1];
            in.topic = parts[2];
            break;
        // Four parts can be read two ways. A number in the third part makes it
        // BROKER:client_id:shared_count:topic ("b:c:4:t"); anything else makes it
        // NAMESPACE:BROKER:client_id:topic ("ns:b:c:t").
        case 4:
            if (auto count = parse_uint<std::uint16_t>(parts[2])) {
                in.broker = parts[0];
                in.client_id = parts[1];
                in.shared_count = count;
                in.topic = parts[3];
            } else {
                in.namespace_ = parts[0];
                in.broker = parts[1];
                in.client_id = parts[2];
                in.topic = parts[3];
            }
            break;
        // Five parts are always read as NAMESPACE:BROKER:client_id:shared_count:topic, and the
        // topic, being last, keeps any further ':'.
        case 5:
            in.namespace_ = parts[0];
            in.broker = parts[1];
            in.client_id = parts[2];
            in.shared_count = parse_uint<std::uint16_t>(parts[3]);
            in.topic = parts[4];
            break;
        default:
            return err("ingress requires 3-5 colon-separated parts, got: " + std::string(text));
    }
    return in;
}

Result<HierarchyMapping, std::string> parse_hierarchy_mapping(std::string_view text) {
    // Splits at the first ':' only, so the spec file path may itself hold ':'; "ns:" yields an
    // empty path.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return err("hierarchy must be NAMESPACE:SPEC_FILE, got: " + std::string(text));
    return HierarchyMapping{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace pelvaro::conf
