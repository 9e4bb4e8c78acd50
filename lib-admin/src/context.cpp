/*
 * Reads the admin endpoint from the environment and loads TLS material from a folder of PEM files
 * while keeping the private key out of freed memory: TlsMaterial wipes its key with
 * OPENSSL_cleanse before overwriting it and on destruction, and the file reader wipes a buffer it
 * rejects.
 */
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "pelvaro/admin/admin.hpp"
#include "pelvaro/conf/env.hpp"
#include "pelvaro/utf8/utf8.hpp"

namespace pelvaro::admin {

namespace {

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

// The whole file as UTF-8 text, or nothing.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    // An unopenable file, a read error or text that is not valid UTF-8 all give nothing, with
    // whatever was read wiped first.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    std::string text;
    // If the size is unknown the read still goes ahead, only without the reservation.
    if (!ec) text.reserve(size);  // one buffer, so no stale copy of a key is left behind by growth
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad() || !utf8::valid(text)) {
        wipe(text);
        return std::nullopt;
    }
    return text;
}

}  // namespace

TlsMaterial::TlsMaterial(std::string ca, std::string cert, std::string key)
    : ca_pem(std::move(ca)), cert_pem(std::move(cert)), key_pem(std::move(key)) {}

// The old key is wiped before the copy replaces it, since the assignment may reuse or free its
// buffer.
TlsMaterial& TlsMaterial::operator=(const TlsMaterial& other) {
    if (this != &other) {
        wipe(key_pem);
        ca_pem = other.ca_pem;
        cert_pem = other.cert_pem;
        key_pem = other.key_pem;
        load_error = other.load_error;
    }
    return *this;
}

TlsMaterial& TlsMaterial::operator=(TlsMaterial&& other) noexcept {
    if (this != &other) {
        wipe(key_pem);
        ca_pem = std::move(other.ca_pem);
        cert_pem = std::move(other.cert_pem);
        key_pem = std::move(other.key_pem);
        load_error = std::move(other.load_error);
    }
    return *this;
}

TlsMaterial::~TlsMaterial() {
    wipe(key_pem);
}

// An unset or non-UTF-8 variable gives "localhost".
std::string admin_host_from_env() {
    const char* v = std::getenv("PELVARO_ADMIN_HOST");
    if (v != nullptr && utf8::valid(v)) return v;
    return "localhost";
}

std::uint16_t admin_port_from_env() {
    return conf::env_admin_port().value_or(8444);
}

// For name "node" it reads ca.crt, node.crt and node.key from dir in that order and reports the
// first that fails.
std::optional<TlsMaterial> load_tls_material(std::string_view name, const std::filesystem::path& dir) {
    const auto ca_path = dir / "ca.crt";
    const auto cert_path = dir / (std::string(name) + ".crt");
    const auto key_path = dir / (std::string(name) + ".key");
    // lstat does not follow links, so a dangling symlink still counts as present.
    const auto present = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0;
    };
    // A shared CA folder without our own certificate or key means a plain connection.
    if (!present(cert_path) && !present(key_path)) return std::nullopt;
    const auto broken = [](const std::filesystem::path& p) {
        TlsMaterial m;
        m.load_error = "cannot read " + utf8::lossy_per_byte(p.string());
        return m;
    };
    auto ca = read_text(ca_path);
    if (!ca) return broken(ca_path);
    auto cert = read_text(cert_path);
    if (!cert) return broken(cert_path);
    auto key = read_text(key_path);
    if (!key) return broken(key_path);
    TlsMaterial m(std::move(*ca), std::move(*cert), std::move(*key));
    // Wipes whatever the moved-from buffer still holds.
    wipe(*key);
    return m;
}

}  // namespace pelvaro::admin
