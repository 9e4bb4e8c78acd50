#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "pelvaro/admin/admin.hpp"
#include "pelvaro/admin/audit.hpp"
#include "pelvaro/fd/fd.hpp"
#include "pelvaro/json_reader/json_reader.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::admin {

using nlohmann::json;

std::filesystem::path resolve_state_dir(const std::optional<std::filesystem::path>& dir) {
    if (dir) return *dir;
    const char* home = std::getenv("HOME");
    if (home != nullptr && utf8::valid(home)) return std::filesystem::path(home) / ".pelvaro";
    return ".pelvaro";
}

std::optional<std::uint64_t> audit_record_version(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto it = value.find("version");
    if (it == value.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return std::nullopt;
}

namespace {

// Records longer than this are not numbered from (memory stays bounded whatever the file holds).
constexpr std::size_t kMaxRecordBytes = 64u << 20;
constexpr std::size_t kChunk = 4096;

using Fd = pelvaro::fd::UniqueFd;

bool read_exact_at(int fd, char* buf, std::size_t n, off_t offset) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, buf + done, n - done, offset + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// What the file's last complete record says about the next version. Reads backwards in chunks
// until the last non-blank line is whole, however long it is. A torn last line (no line end, not
// JSON, as left by an interrupted append) is passed over; any other line that is not JSON restarts
// the numbering at 1.
std::uint64_t version_from_tail(int fd, std::uint64_t size) {
    std::string tail;  // the last tail.size() bytes of the file
    std::uint64_t start = size;
    const bool ends_with_lf = [&] {
        char c = 0;
        return read_exact_at(fd, &c, 1, static_cast<off_t>(size - 1)) && c == '\n';
    }();
    bool passed_torn = false;
    std::size_t end = std::string::npos;  // end (exclusive) of the region still to walk, in tail
    while (true) {
        if (start > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(start, kChunk));
            if (tail.size() + n > kMaxRecordBytes) return 1;
            std::string chunk(n, '\0');
            if (!read_exact_at(fd, chunk.data(), n, static_cast<off_t>(start - n))) return 1;
            start -= n;
            if (end != std::string::npos) end += n;
            tail.insert(0, chunk);
        }
        if (end == std::string::npos) end = tail.size();
        // Walk complete lines from the back of [0, end).
        bool need_more = false;
        while (true) {
            std::size_t line_end = end;
            if (line_end > 0 && tail[line_end - 1] == '\n') --line_end;  // a final LF makes no empty line
            const std::size_t lf = line_end == 0 ? std::string::npos : tail.rfind('\n', line_end - 1);
            if (lf == std::string::npos && start > 0) {
                need_more = true;  // the line may begin in bytes not read yet
                break;
            }
            const std::size_t line_begin = lf == std::string::npos ? 0 : lf + 1;
            std::string_view line(tail.data() + line_begin, line_end - line_begin);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            const bool last_in_file = end == tail.size();
            if (!blank(line)) {
                const std::string text = utf8::lossy_per_byte(line);
                const auto parsed = json_reader::read_value(text);
                if (parsed) {
                    const auto v = audit_record_version(parsed->value);
                    return v && *v < UINT64_MAX ? *v + 1 : 1;
                }
                if (!(last_in_file && !ends_with_lf && !passed_torn)) return 1;
                passed_torn = true;
            }
            if (line_begin == 0) return 1;  // every line was skipped
            end = line_begin;
        }
        if (!need_more) return 1;
    }
}

std::mutex& audit_lock() {
    static std::mutex m;
    return m;
}

void mask_broker_entry(json& entry) {
    if (entry.is_object()) {
        const auto it = entry.find("password");
        if (it != entry.end() && !it->is_null()) *it = "***";
    } else if (entry.is_array() && entry.size() > 4 && !entry[4].is_null()) {
        entry[4] = "***";  // name, host, port, username, password, ...
    }
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::uint64_t next_audit_version(const std::filesystem::path& log_path) {
    Fd fd(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return 1;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 1;
    return version_from_tail(fd.get(), static_cast<std::uint64_t>(st.st_size));
}

json mask_passwords(json changes) {
    json* brokers = nullptr;
    if (changes.is_object()) {
        const auto it = changes.find("broker");
        if (it != changes.end()) brokers = &*it;
    } else if (changes.is_array() && changes.size() > 2) {
        brokers = &changes[2];  // pipeline, threading, broker, ...
    }
    if (brokers != nullptr && brokers->is_array()) {
        for (auto& entry : *brokers) mask_broker_entry(entry);
    }
    return changes;
}

void append_session_log(const std::filesystem::path& dir, bool is_admin, const json& changes) {
    const std::filesystem::path log_path = dir / "session.log.jsonl";
    const std::uint64_t ts = now_ms();

    std::string record;
    try {
        record = "{\"ts_ms\":" + std::to_string(ts) + ",\"source\":\"" + (is_admin ? "admin" : "startup") +
                 "\",\"version\":";
        const std::string body = mask_passwords(changes).dump();
        // Numbering and appending happen under one lock, so main and the admin thread never give two
        // records the same version.
        const std::lock_guard lock(audit_lock());
        record += std::to_string(next_audit_version(log_path));
        record += ",\"changes\":";
        record += body;
        record += "}\n";

        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        Fd fd(::open(log_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
        if (fd.get() < 0) return;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        if (st.st_size > 0) {
            // After an interrupted append the file ends inside a line: start ours on a fresh one.
            char c = 0;
            if (::pread(fd.get(), &c, 1, st.st_size - 1) == 1 && c != '\n')
                record.insert(record.begin(), '\n');
        }
        std::size_t done = 0;
        while (done < record.size()) {
            const ssize_t w = ::write(fd.get(), record.data() + done, record.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            done += static_cast<std::size_t>(w);
        }
    } catch (const std::exception&) {
        // A record that cannot be rendered is not written; the caller carries on.
    }
}

}  // namespace pelvaro::admin
