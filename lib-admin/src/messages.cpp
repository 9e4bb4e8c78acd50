/*
 * Turns the service's outgoing messages into JSON text and reads the admin's incoming messages
 * from it. Serialising visits the message variant and hands it to one writer per type. Each writer
 * appends to a single string, so member order and number formatting stay fixed. Any nlohmann
 * exception raised while escaping a string or dumping a config becomes a protocol error. Decoding
 * wants one object with a string "type" and a payload shape for each type, and it refuses repeated
 * members where it reads them. For a ConfigUpdate that decoding refuses, unreadable_config_update
 * counts members over a mended copy of the text to recover its version and a reason.
 */
#include "pelvaro/admin/messages.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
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
    // HOSTNAME is taken only when it is set and is valid UTF-8, so json_string cannot throw on it
    // later; otherwise hostname stays empty and write_register leaves the member out.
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
    // Reached only for a value outside the listed enumerators, which is then written as "pelvaro".
    return "pelvaro";
}

// JSON string with the required escapes; throws nlohmann's type_error on invalid UTF-8.
std::string json_string(std::string_view s) {
    return json(std::string(s)).dump();
}

// Shortest text that reads back as the same float; whole values keep a fractional zero (50.0).
std::string float_text(std::optional<float> v) {
    // A missing, NaN or infinite reading is written as null. For example, 50.0f comes out of
    // to_chars as "50" and becomes "50.0", while 1e+20f already has an 'e' and is kept as it is.
    if (!v || !std::isfinite(*v)) return "null";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, *v);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

void write_register(std::string& out, const Register& r) {
    // Absent optional members and an empty capabilities list are left out rather than written as
    // null; config is always written, and dumping it can throw on invalid UTF-8.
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
    // A payload that is missing or null counts as no payload, and member then yields nullptr for
    // every name.
    const bool no_payload = payload_it == v.end() || payload_it->is_null();
    const auto member = [&](const char* name) -> json* {
        // A lookup fails when the payload is not an object or the name is repeated in it, so a
        // duplicate "config" refuses a ConfigUpdate.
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
        // The version must be a non-negative integer: 7 is taken, while 7.0, "7" and -1 are
        // refused.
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
        // Restart and Drain take no payload: a missing or null one is accepted, and any other
        // value, even {}, refuses the message.
        if (!no_payload) return std::nullopt;
        if (type == "Restart") return Restart{};
        return Drain{};
    }
    return std::nullopt;
}

namespace {

bool hex4(std::string_view text, std::size_t at, unsigned& value) {
    // Reads four hex digits of either case at `at` into value, and is false when fewer than four
    // characters remain or one is not hex; for example, "00e9" gives 233.
    if (at + 4 > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * 16 + digit;
    }
    return true;
}

// `text` with every piece of a string literal that JSON cannot read (a bad escape, a lone surrogate, a
// raw control character, a byte that is not UTF-8) replaced by \ufffd. Outside strings nothing changes,
// so the members around a bad string keep their places.
std::string mend_strings(std::string_view text) {
    static constexpr std::string_view kMended = "\\ufffd";
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Outside strings every byte is copied, and an unescaped quote opens or closes a string;
        // escaped quotes never reach here, because the backslash branch consumes them.
        if (!in_string || c == '"') {
            if (c == '"') in_string = !in_string;
            out += text[i++];
            continue;
        }
        if (c == '\\') {
            const char next = i + 1 < text.size() ? text[i + 1] : '\0';
            unsigned unit = 0;
            if (next != '\0' && std::string_view("\"\\/bfnrt").find(next) != std::string_view::npos) {
                out.append(text.substr(i, 2));
                i += 2;
            } else if (next == 'u' && hex4(text, i + 2, unit)) {
                unsigned low = 0;
                if (unit < 0xD800 || unit > 0xDFFF) {
                    out.append(text.substr(i, 6));
                    i += 6;
                } else if (unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u" && hex4(text, i + 8, low) &&
                           low >= 0xDC00 && low <= 0xDFFF) {
                    out.append(text.substr(i, 12));
                    i += 12;
                } else {
                    out += kMended;
                    i += 6;
                }
            } else {
                out += kMended;
                i += next == '\0' ? 1 : 2;
            }
            continue;
        }
        // Raw control bytes below 0x20, and any position where utf8::sequence_length gives 0, are
        // replaced one byte at a time; a valid sequence is copied whole.
        const std::size_t len = c < 0x20 ? 0 : utf8::sequence_length(text.substr(i));
        if (len == 0) {
            out += kMended;
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

// Counts, as far as a text can be read, the members that make it a ConfigUpdate: "type" and "payload"
// of the outer object, "version" and "config" of the payload object.
class PushShape : public json_reader::Events {
  public:
    bool is_one_push() const {
        // The count of "config" members is not checked here; the caller uses it to pick the
        // reason.
        return outer_object_ && types_ == 1 && is_update_ && payloads_ == 1 && versions_ == 1 && version_;
    }
    std::uint64_t version() const { return *version_; }
    int configs() const { return configs_; }

    bool null() override { return value(nullptr); }
    bool boolean(bool v) override { return value(json(v)); }
    bool number_integer(number_integer_t v) override { return value(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(json(v)); }
    bool string(string_t& v) override { return value(json(v)); }
    bool binary(binary_t&) override { return false; }
    bool key(string_t& k) override {
        if (depth_ == 1) outer_key_ = k;
        if (depth_ == 2 && in_payload_) payload_key_ = k;
        return true;
    }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Returning false stops the read at the first syntax error, and the counts gathered up to
    // there stand.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // A value starts at the current depth; `scalar` is null for a container.
    void place(const json* scalar, bool object) {
        if (depth_ == 0) {
            outer_object_ = scalar == nullptr && object;
        } else if (depth_ == 1 && outer_object_) {
            if (outer_key_ == "type") {
                ++types_;
                is_update_ = scalar != nullptr && *scalar == "ConfigUpdate";
            } else if (outer_key_ == "payload") {
                ++payloads_;
                opens_payload_ = scalar == nullptr && object;
            }
        } else if (depth_ == 2 && in_payload_) {
            if (payload_key_ == "version") {
                ++versions_;
                // A repeated "version" drops the earlier number, and a float, a string or a
                // negative number leaves none.
                version_.reset();
                if (scalar != nullptr && scalar->is_number_unsigned()) {
                    version_ = scalar->get<std::uint64_t>();
                } else if (scalar != nullptr && scalar->is_number_integer() && scalar->get<std::int64_t>() == 0) {
                    version_ = 0;  // "-0" is the integer zero
                }
            } else if (payload_key_ == "config") {
                ++configs_;
            }
        }
    }
    bool value(const json& v) {
        place(&v, false);
        return true;
    }
    bool open(bool object) {
        // Cleared before place so that a flag left by an earlier container cannot mark this one as
        // the payload; reaching depth 2 means the container is a member of the top object, and
        // only an object under "payload" is entered.
        opens_payload_ = false;
        place(nullptr, object);
        ++depth_;
        if (depth_ == 2 && opens_payload_) in_payload_ = true;
        return true;
    }
    bool close() {
        if (depth_ == 2) in_payload_ = false;
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool outer_object_ = false;
    std::string outer_key_;
    std::string payload_key_;
    bool opens_payload_ = false;
    bool in_payload_ = false;
    int types_ = 0;
    bool is_update_ = false;
    int payloads_ = 0;
    int versions_ = 0;
    std::optional<std::uint64_t> version_;
    int configs_ = 0;
};

// The reader's error without the "last read" token it quotes: that is a piece of the push, perhaps of a
// password, and may not even be UTF-8.
std::string without_last_read(std::string error) {
    // The part from "; last read: '" up to the quote before "; expected " is cut, and with no
    // "expected" part everything from "; last read" on is dropped; for example, "invalid literal;
    // last read: 'tru'; expected end of input" becomes "invalid literal; expected end of input".
    static constexpr std::string_view kLastRead = "; last read: '";
    const auto at = error.find(kLastRead);
    if (at == std::string::npos) return error;
    const auto expected = error.find("'; expected ", at + kLastRead.size());
    return error.substr(0, at) + (expected == std::string::npos ? "" : error.substr(expected + 1));
}

}  // namespace

std::optional<UnreadablePush> unreadable_config_update(std::string_view text) {
    if (decode_admin_message(text)) return std::nullopt;
    // The reading goes through the text in a loop, not by recursion: nesting past the bound of a real
    // read only has to be counted here.
    PushShape shape;
    (void)json_reader::read_events(mend_strings(text), shape, std::numeric_limits<std::size_t>::max());
    if (!shape.is_one_push()) return std::nullopt;
    std::string reason;
    // The reason is the unmended text's read error with the quoted token removed, or else a
    // missing or repeated config; a push that reads and has exactly one config gets no reason and
    // yields nothing.
    if (auto read = json_reader::read_value(text); !read) {
        reason = without_last_read(std::move(read).error());
    } else if (shape.configs() == 0) {
        reason = "the push has no config";
    } else if (shape.configs() > 1) {
        reason = "the push has more than one config";
    } else {
        return std::nullopt;
    }
    return UnreadablePush{shape.version(), std::move(reason)};
}

}  // namespace pelvaro::admin
