/*
 * Reads one JSON text through nlohmann's SAX parser, with a Bounded filter in front of the
 * caller's events; read_value supplies a Builder as those events. Bounded counts open containers,
 * refuses binary values and keeps the first error text. Builder keeps a stack of pointers to the
 * containers still open and stores each new value in the slot the innermost one offers. After a
 * successful parse, read_events still rejects a NUL byte in the text, naming its line and column.
 */
#include "pelvaro/json_reader/json_reader.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::json_reader {
namespace {

using nlohmann::json;

// Stands between the parser and the caller's events: counts the open containers, refuses what JSON
// cannot hold and keeps the first error text.
class Bounded : public Events {
  public:
    Bounded(Events& events, std::size_t max_depth) : events_(events), max_depth_(max_depth) {}

    bool null() override { return events_.null(); }
    bool boolean(bool v) override { return events_.boolean(v); }
    bool number_integer(number_integer_t v) override { return events_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) override { return events_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) override { return events_.number_float(v, s); }
    bool string(string_t& v) override { return events_.string(v); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }
    bool key(string_t& k) override { return events_.key(k); }

    // open() runs before forwarding, so a container past max_depth never reaches the caller's
    // events and the parse stops there.
    bool start_object(std::size_t n) override { return open() && events_.start_object(n); }
    bool start_array(std::size_t n) override { return open() && events_.start_array(n); }
    bool end_object() override {
        --depth_;
        return events_.end_object();
    }
    bool end_array() override {
        --depth_;
        return events_.end_array();
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        // Drop the "[json.exception.parse_error.101] " tag; the rest names line, column and cause.
        std::string_view what = ex.what();
        if (auto pos = what.find("] ");
            !what.empty() && what.front() == '[' && pos != std::string_view::npos) {
            what.remove_prefix(pos + 2);
        }
        return fail(std::string(what));
    }

    // An empty error_ means no Bounded check failed, so one of the caller's events returned false.
    std::string error() const { return error_.empty() ? std::string("invalid JSON") : error_; }

  private:
    bool open() {
        // Checking before the increment opens exactly max_depth levels: with 3, the third '[' sees
        // depth_ 2 and opens, and the fourth sees 3 and fails.
        if (depth_ >= max_depth_) return fail("recursion limit exceeded");
        ++depth_;
        return true;
    }
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    Events& events_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    std::string error_;
};

// Builds the value iteratively and notes repeated members. Later values of a repeated key replace
// earlier ones.
class Builder : public Events {
  public:
    explicit Builder(Value& out) : out_(out) {}

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // key arrives before its value is stored, so contains(k) is true only for a key already met
    // earlier in this object; the key is kept for slot().
    bool key(string_t& k) override {
        Frame& f = stack_.back();
        if (f.value->contains(k)) note_repeated(k);
        f.key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // value stays valid while its frame is on the stack: a container gains members only while it
    // is the innermost frame, and object members sit in a map whose inserts move no element.
    struct Frame {
        json* value;
        std::string key;
    };

    void note_repeated(const std::string& k) {
        std::vector<std::string> path;
        // Walks the ancestors, leaving out the innermost object whose key is k, and gives up at
        // the first array. For {"p":{"in":{"k":0,"k":1}}} the frames give p and in, then k is
        // added.
        for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
            if (!stack_[i].value->is_object()) return;
            path.push_back(stack_[i].key);
        }
        path.push_back(k);
        out_.repeated.insert(std::move(path));
    }

    json* slot() {
        if (stack_.empty()) return &out_.value;
        Frame& f = stack_.back();
        if (f.value->is_array()) {
            f.value->push_back(json());
            return &f.value->back();
        }
        // operator[] creates the member, or for a repeated key returns the existing one, so the
        // later value replaces the earlier.
        return &(*f.value)[f.key];
    }

    bool put(json v) {
        *slot() = std::move(v);
        return true;
    }

    bool open(json v) {
        json* s = slot();
        *s = std::move(v);
        stack_.push_back({s, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    Value& out_;
    std::vector<Frame> stack_;
};

}  // namespace

Result<void, std::string> read_events(std::string_view text, Events& events, std::size_t max_depth) {
    Bounded bounded(events, max_depth);
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &bounded, json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& ex) {
        return err(std::string(ex.what()));
    }
    // ok false without an exception means a failed check, a parse error or a caller's event that
    // returned false; bounded holds the text.
    if (!ok) return err(bounded.error());
    // The parser takes a NUL byte outside a string for the end of the input and would accept whatever
    // follows it. Inside a string it is refused already, and before the end of the value it cuts the
    // value short, so a NUL still present here stands after the whole value.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        const auto line_begin = nul == 0 ? 0 : text.rfind('\n', nul - 1) + 1;  // npos + 1 == 0
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
        return err("parse error at line " + std::to_string(line) + ", column " +
                   std::to_string(nul - line_begin + 1) +
                   ": syntax error while parsing value - unexpected NUL byte; expected end of input");
    }
    return Ok{};
}

Result<Value, std::string> read_value(std::string_view text, std::size_t max_depth) {
    Value out;
    Builder builder(out);
    if (auto read = read_events(text, builder, max_depth); !read) return err(std::move(read).error());
    return out;
}

}  // namespace pelvaro::json_reader
