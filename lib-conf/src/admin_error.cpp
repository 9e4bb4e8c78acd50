#include "pelvaro/conf/admin_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "pelvaro/conf/errors.hpp"
#include "pelvaro/fd/fd.hpp"
#include "pelvaro/utf8/escape.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::conf {

namespace {

// Paths are bytes; messages are UTF-8. Each byte of an ill-formed sequence shows as U+FFFD.
std::string show(const std::filesystem::path& p) {
    return utf8::lossy_per_byte(p.native());
}

std::string os_text(int code) {
    return IoError::from_errno(code).display();
}

using Fd = pelvaro::fd::UniqueFd;

// Creates the temporary file with the bits it will keep once renamed: those of the file it replaces,
// or owner-only for a new file, so a configuration holding passwords is never readable by others.
Result<void, int> write_temp(const std::filesystem::path& target, const std::filesystem::path& temp,
                             std::span<const char> contents) {
    mode_t mode = 0600;
    uid_t uid = 0;
    gid_t gid = 0;
    bool replace_owner = false;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
        uid = st.st_uid;
        gid = st.st_gid;
        replace_owner = true;
    }
    // A stale temporary file may carry other bits; start from a fresh one.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return err(errno);
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0600));
    if (fd.get() < 0) return err(errno);
    std::size_t done = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (replace_owner && (uid != ::geteuid() || gid != ::getegid())) {
        (void)::fchown(fd.get(), uid, gid);  // only root may; the bits below still hold
    }
    if (::fchmod(fd.get(), mode) != 0) return err(errno);
    if (::fsync(fd.get()) != 0) return err(errno);
    if (const int e = fd.close(); e != 0) return err(e);
    return {};
}

}  // namespace

std::string AdminError::display() const {
    switch (kind) {
        case Kind::Crypto:
            return "crypto error: " + message;
        case Kind::Network:
            return "network error: " + message;
        case Kind::Protocol:
            return "protocol error: " + message;
        case Kind::Persistence:
            break;
    }
    return "persistence error: " + message;
}

std::string AdminError::debug() const {
    const char* name = kind == Kind::Crypto     ? "Crypto"
                       : kind == Kind::Network  ? "Network"
                       : kind == Kind::Protocol ? "Protocol"
                                                : "Persistence";
    return std::string(name) + "(" + utf8::quote(message) + ")";
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& path) {
    std::filesystem::path temp = path;
    return temp.replace_extension("tmp");
}

Result<void, AdminError> write_file_atomic(const std::filesystem::path& path,
                                           std::span<const char> contents) {
    const std::filesystem::path parent = path.has_filename() ? path.parent_path() : std::filesystem::path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            return err(AdminError::persistence("failed to create directory " + show(parent) + ": " +
                                               os_text(ec.value())));
        }
    }
    const std::filesystem::path temp = atomic_temp_path(path);
    if (auto written = write_temp(path, temp, contents); !written) {
        ::unlink(temp.c_str());
        return err(
            AdminError::persistence("failed to write " + show(temp) + ": " + os_text(written.error())));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return err(AdminError::persistence("failed to rename " + show(temp) + " \u2192 " + show(path) + ": " +
                                           os_text(e)));
    }
    // The rename is durable only once the directory entry is on disk.
    const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : parent;
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0 && ::fsync(dfd.get()) != 0 && errno != EINVAL) {
        return err(AdminError::persistence("failed to sync directory " + show(dir) + ": " + os_text(errno)));
    }
    return {};
}

}  // namespace pelvaro::conf
