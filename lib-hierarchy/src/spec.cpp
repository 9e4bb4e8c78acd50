#include "pelvaro/hierarchy/spec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "pelvaro/hierarchy/columns.hpp"
#include "pelvaro/utf8/utf8.hpp"
#include "readers.hpp"
#include "spec_decode.hpp"

namespace pelvaro::hierarchy {
namespace {

// A spec file is a few hundred bytes, a large one some thousand markers; the bound keeps a wrong path
// (a huge log) from holding the thread that reads it (the administration thread, for a push) for long.
constexpr std::size_t kMaxFileBytes = 64u << 20;

// Why a file that is not a regular file is refused, in the form of the system's own error texts. A FIFO
// or a device would block the read or never end it, and a push is checked on the administration thread.
std::string not_regular(mode_t mode) {
    if (S_ISDIR(mode)) return std::strerror(EISDIR);
    const char* kind = S_ISFIFO(mode)   ? "Is a FIFO"
                       : S_ISCHR(mode)  ? "Is a character device"
                       : S_ISBLK(mode)  ? "Is a block device"
                       : S_ISSOCK(mode) ? "Is a socket"
                                        : "Is something else";
    return std::string(kind) + ", not a regular file";
}

std::optional<HierarchySpecError> refuse_kind(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return HierarchySpecError::io(not_regular(st.st_mode));
    if (st.st_size > static_cast<off_t>(kMaxFileBytes)) {
        return HierarchySpecError::io("file is larger than " + std::to_string(kMaxFileBytes) + " bytes");
    }
    return std::nullopt;
}

Result<std::string, HierarchySpecError> read_file(std::string_view path) {
    // open() would stop at a NUL and read another file than the one named.
    if (path.find('\0') != std::string_view::npos) {
        return err(HierarchySpecError::io("file name contained an unexpected NUL byte"));
    }
    const std::string p(path);
    // The kind is checked before the file is opened, so that no device is ever opened (opening some has
    // effects of its own), and again on the opened file, which a rename may have swapped meanwhile.
    // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return err(HierarchySpecError::io(std::strerror(errno)));
    if (auto refused = refuse_kind(st)) return err(std::move(*refused));
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return err(HierarchySpecError::io(std::strerror(errno)));
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return err(HierarchySpecError::io(std::strerror(e)));
    }
    if (auto refused = refuse_kind(st)) {
        ::close(fd);
        return err(std::move(*refused));
    }
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return err(HierarchySpecError::io(std::strerror(e)));
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same bound.
        if (text.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
            ::close(fd);
            return err(
                HierarchySpecError::io("file is larger than " + std::to_string(kMaxFileBytes) + " bytes"));
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!utf8::valid(text)) return err(HierarchySpecError::io("stream did not contain valid UTF-8"));
    return text;
}

// The lowercased extension of the last path component; empty when there is none.
std::string extension_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    if (path == "..") return {};
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(path.substr(dot + 1));
    if (!utf8::valid(ext)) return {};
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

Result<HierarchySpec, HierarchySpecError> finish(Result<HierarchySpec, std::string> decoded,
                                                 HierarchySpecError (*wrap)(std::string)) {
    if (!decoded) return err(wrap(std::move(decoded).error()));
    if (auto v = validate_hierarchy_spec(*decoded); !v) return err(std::move(v).error());
    return std::move(*decoded);
}

}  // namespace

std::string HierarchySpecError::display() const {
    switch (kind) {
        case Kind::InvalidSpec:
            return "invalid hierarchy spec: " + detail;
        case Kind::UnsupportedVersion:
            return "unsupported spec version: " + std::to_string(version) + " (expected 1)";
        case Kind::UnsupportedFormat:
            return "unsupported file format: " + detail + " (expected json or toml)";
        case Kind::JsonParse:
            return "JSON parse error: " + detail;
        case Kind::TomlParse:
            return "TOML parse error: " + detail;
        case Kind::Io:
            return "IO error: " + detail;
    }
    return detail;
}

Result<HierarchySpec, HierarchySpecError> parse_hierarchy_spec_json(std::string_view text) {
    auto doc = detail::read_json_document(text);
    if (!doc) return err(HierarchySpecError::json_parse(std::move(doc).error()));
    return finish(detail::decode_spec(*doc, detail::Form::Json), &HierarchySpecError::json_parse);
}

Result<HierarchySpec, HierarchySpecError> parse_hierarchy_spec_toml(std::string_view text) {
    auto doc = detail::read_toml_document(text);
    if (!doc) return err(HierarchySpecError::toml_parse(std::move(doc).error()));
    return finish(detail::decode_spec(*doc, detail::Form::Toml), &HierarchySpecError::toml_parse);
}

Result<void, HierarchySpecError> validate_hierarchy_spec(const HierarchySpec& spec) {
    using E = HierarchySpecError;
    if (spec.version != 1) return err(E::unsupported_version(spec.version));
    if (spec.hierarchy_fields.empty()) return err(E::invalid_spec("hierarchy_fields cannot be empty"));
    if (spec.hierarchy_fields.size() > MAX_HIERARCHY_FIELDS) {
        return err(E::invalid_spec("hierarchy_fields has " + std::to_string(spec.hierarchy_fields.size()) +
                                   " fields, more than the " + std::to_string(MAX_HIERARCHY_FIELDS) +
                                   " a lane can hold"));
    }
    std::unordered_set<std::string_view> names;
    for (const FieldSpec& field : spec.hierarchy_fields) {
        if (field.name.empty()) return err(E::invalid_spec("field name cannot be empty"));
        // A field named like another batch column would give the schema two columns of one name.
        if (is_reserved_column_name(field.name)) {
            return err(E::invalid_spec("field name '" + field.name + "' is reserved"));
        }
        if (!names.insert(field.name).second)
            return err(E::invalid_spec("duplicate field name: " + field.name));
    }
    if (spec.category_markers.empty()) return err(E::invalid_spec("category_markers cannot be empty"));
    for (const MarkerSpec& marker : spec.category_markers) {
        if (marker.token.empty()) return err(E::invalid_spec("marker token cannot be empty"));
        for (char c : marker.token) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                return err(E::invalid_spec("marker token must be ASCII: " + marker.token));
            }
        }
    }
    if (spec.delimiter >= 0x80) return err(E::invalid_spec("delimiter must be ASCII"));
    return Ok{};
}

Result<HierarchySpec, HierarchySpecError> load_hierarchy_spec_file(std::string_view path) {
    auto text = read_file(path);
    if (!text) return err(std::move(text).error());
    const std::string ext = extension_of(path);
    if (ext == "json") return parse_hierarchy_spec_json(*text);
    if (ext == "toml") return parse_hierarchy_spec_toml(*text);
    return err(HierarchySpecError::unsupported_format(ext));
}

}  // namespace pelvaro::hierarchy
