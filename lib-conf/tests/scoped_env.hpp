// Test fixture helper: clears every PELVARO_ variable while a test runs and restores the environment
// (and the working directory) afterwards, so cases never see each other's settings.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace pelvaro::conf::testing {

class ScopedEnv {
  public:
    ScopedEnv() {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry(*e);
            if (entry.rfind("PELVARO_", 0) != 0) continue;
            const auto eq = entry.find('=');
            saved_.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        }
        for (const auto& [name, value] : saved_) ::unsetenv(name.c_str());
        cwd_ = std::filesystem::current_path();
    }
    ~ScopedEnv() {
        for (const auto& name : touched_) ::unsetenv(name.c_str());
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
        std::filesystem::current_path(cwd_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const std::string& value) {
        touched_.push_back(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

  private:
    std::vector<std::pair<std::string, std::string>> saved_;
    std::vector<std::string> touched_;
    std::filesystem::path cwd_;
};

// A fresh directory under the system temp directory, removed with its content at the end.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelvaro-conf-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& content) const {
        auto p = path_ / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace pelvaro::conf::testing
