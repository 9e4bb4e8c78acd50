#include "pelvaro/admin/messages.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "overloaded.hpp"
#include "pelvaro/json_reader/json_reader.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::admin {

using nlohmann::json;

Register build_register(const AdminContext& context) {
    Register r;
    r.git_hash = context.git_hash;
    r.version = context.version;
    const char* host = std::getenv("HOSTNAME");
    if (host != nullptr && utf8::valid(host)) r.hostname = host;
    r.config = context.config_json;
    return r;
}

namespace {

std::string_view service_type_name(ServiceType t) {
    switch (t) {
        case ServiceType::Pelvaro:
            return "pelvaro";
        case ServiceType::Strovik:
            return "strovik";
        case ServiceType::Persistence:
            return "persistence";
    }
    return "pelvaro";
}

// JSON string with the required escapes; throws nlohmann's type_error on invalid UTF-8.
std::string json_string(std::string_view s) {
    return json(std::string(s)).dump();
}

// Shortest text that reads back as the same float; whole values keep a fractional zero (50.0).
std::string float_text(std::optional<float> v) {
    if (!v || !std::isfinite(*v)) return "null";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, *v);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

void write_register(std::string& out, const Register& r) {
    out += R"({"type":"Register","payload":{"service_type":)";
    out += json_string(service_type_name(r.service_type));
    if (r.git_hash) out += ",\"git_hash\":" + json_string(*r.git_hash);
    if (r.version) out += ",\"version\":" + json_string(*r.version);
    if (r.hostname) out += ",\"hostname\":" + json_string(*r.hostname);
    if (!r.capabilities.empty()) out += ",\"capabilities\":" + json(r.capabilities).dump();
    out += ",\"config\":" + r.config.dump();
    out += "}}";
}

void write_heartbeat(std::string& out, const Heartbeat& h) {
    out += R"({"type":"Heartbeat","payload":{"cpu_percent":)";
    out += float_text(h.cpu_percent);
    out += ",\"memory_percent\":" + float_text(h.memory_percent);
    out += ",\"network_in_bytes\":";
    out += h.network_in_bytes ? std::to_string(*h.network_in_bytes) : "null";
    out += ",\"disk_usage_percent\":" + float_text(h.disk_usage_percent);
    out += "}}";
}

void write_ack(std::string& out, const ConfigAck& a) {
    out += R"({"type":"ConfigAck","payload":{"version":)";
    out += std::to_string(a.version);
    out += a.accepted ? ",\"accepted\":true" : ",\"accepted\":false";
    out += ",\"error\":";
    out += a.error ? json_string(*a.error) : "null";
    out += "}}";
}

}  // namespace

Result<std::string, AdminError> serialise_admin_message(const ServiceToAdminMessage& message) {
    std::string out;
    out.reserve(128);
    try {
        std::visit(Overloaded{[&](const Register& r) { write_register(out, r); },
                              [&](const Heartbeat& h) { write_heartbeat(out, h); },
                              [&](const ConfigAck& a) { write_ack(out, a); }},
                   message);
    } catch (const json::exception& e) {
        return err(AdminError::protocol(std::string("serialise: ") + e.what()));
    }
    return out;
}

std::optional<AdminToServiceMessage> decode_admin_message(std::string_view text) {
    auto read = json_reader::read_value(text);
    if (!read || !read->value.is_object()) return std::nullopt;
    const auto repeated = [&](std::vector<std::string> path) { return read->repeated.count(path) != 0; };
    if (repeated({"type"}) || repeated({"payload"})) return std::nullopt;
    json& v = read->value;
    const auto type_it = v.find("type");
    if (type_it == v.end() || !type_it->is_string()) return std::nullopt;
    const std::string& type = type_it->get_ref<const std::string&>();
    const auto payload_it = v.find("payload");
    const bool no_payload = payload_it == v.end() || payload_it->is_null();
    const auto member = [&](const char* name) -> json* {
        if (no_payload || !payload_it->is_object() || repeated({"payload", name})) return nullptr;
        const auto it = payload_it->find(name);
        return it == payload_it->end() ? nullptr : &*it;
    };

    if (type == "RegistrationAck") {
        json* id = member("instance_id");
        if (id == nullptr || !id->is_string()) return std::nullopt;
        return RegistrationAck{id->get<std::string>()};
    }
    if (type == "ConfigUpdate") {
        json* version = member("version");
        json* config = member("config");
        if (version == nullptr || config == nullptr) return std::nullopt;
        std::uint64_t number;
        if (version->is_number_unsigned()) {
            number = version->get<std::uint64_t>();
        } else if (version->is_number_integer() && version->get<std::int64_t>() == 0) {
            number = 0;  // "-0" is the integer zero
        } else {
            return std::nullopt;
        }
        return ConfigUpdate{number, std::move(*config)};
    }
    if (type == "Restart" || type == "Drain") {
        if (!no_payload) return std::nullopt;
        if (type == "Restart") return Restart{};
        return Drain{};
    }
    return std::nullopt;
}

}  // namespace pelvaro::admin
