// Errors of configuration loading (ConfigError) and of the process entry (ServiceError), each with a
// display text for people and a debug text for the final "Error: ..." line of a failed start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pelvaro/toml/toml.hpp"

namespace pelvaro::conf {

// An I/O failure: either an operating-system error (errno) or an error of a kind with a fixed message.
struct IoError {
    std::optional<int> os_code;  // set for an operating-system error
    std::string kind;            // NotFound, PermissionDenied, InvalidData, Other, ...
    std::string message;

    static IoError from_errno(int code);
    static IoError other(std::string message);  // the catch-all kind
    static IoError invalid_data(std::string message);

    // "No such file or directory (os error 2)", or the message alone.
    std::string display() const;
    // Os { code: 2, kind: NotFound, message: "..." } or Error { kind: InvalidData, message: "..." }.
    std::string debug() const;
};

struct ConfigError {
    struct FileRead {
        IoError error;
    };
    struct Parse {
        toml::TomlError error;
    };
    struct Invalid {
        std::string message;
    };
    std::variant<FileRead, Parse, Invalid> value;

    static ConfigError file_read(IoError e) { return {FileRead{std::move(e)}}; }
    static ConfigError parse(toml::TomlError e) { return {Parse{std::move(e)}}; }
    static ConfigError invalid(std::string message) { return {Invalid{std::move(message)}}; }

    std::string display() const;
    std::string debug() const;
};

struct ServiceError {
    // The engine's error, rendered by the engine (it lives in a library that depends on this one).
    struct PelvaroError {
        std::string display;
        std::string debug;
    };
    struct Config {
        ConfigError error;
    };
    struct Io {
        IoError error;
    };
    struct WaitingForConfig {};
    std::variant<PelvaroError, Config, Io, WaitingForConfig> value;

    static ServiceError config(ConfigError e) { return {Config{std::move(e)}}; }
    static ServiceError io(IoError e) { return {Io{std::move(e)}}; }

    std::string display() const;
    std::string debug() const;
};

}  // namespace pelvaro::conf
