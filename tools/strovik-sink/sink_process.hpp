// Test support: runs tools/strovik-sink as a child process on an ephemeral loopback port and reads back
// the frames it logged (frames.jsonl in its output directory).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelvaro::testing {

inline std::string strovik_sink_path() {
    return std::string(PELVARO_BINARY_DIR) + "/tools/strovik-sink/strovik-sink";
}

class SinkProcess {
  public:
    // Starts the receiver with extra options; port 0 picks a free one. Without `record` it stores nothing
    // (benchmarks).
    explicit SinkProcess(std::vector<std::string> options = {}, std::uint16_t port = 0,
                         std::string out_dir = std::string(), bool record = true)
        : options_(std::move(options)), record_(record) {
        if (out_dir.empty()) {
            std::string tmpl = (std::filesystem::temp_directory_path() / "strovik-sink-XXXXXX").string();
            if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
            out_ = tmpl;
            owns_dir_ = true;
        } else {
            out_ = out_dir;
        }
        start(port);
    }
    ~SinkProcess() {
        kill();
        if (owns_dir_) std::filesystem::remove_all(out_);
    }
    SinkProcess(const SinkProcess&) = delete;
    SinkProcess& operator=(const SinkProcess&) = delete;

    void start(std::uint16_t port) {
        int out_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> argv_s = {strovik_sink_path(), "--port", std::to_string(port), "--quiet"};
        if (record_) {
            argv_s.push_back("--out");
            argv_s.push_back(out_);
        }
        argv_s.insert(argv_s.end(), options_.begin(), options_.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that crashed
            ::dup2(out_pipe[1], 1);
            ::execv(argv[0], argv.data());
            std::_Exit(127);
        }
        ::close(out_pipe[1]);
        std::string line;
        char c;
        while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out_pipe[0]);
        const auto colon = line.rfind(':');
        if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos)
            throw std::runtime_error("strovik-sink did not start: " + line);
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    }

    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

    // Freezes the receiver (it neither reads nor acknowledges) until resume(). The stop reaches each of its
    // threads in its own time (under an emulator, the one that takes the signal may first have to be
    // scheduled), so this waits until every thread is stopped: nothing is read after it returns.
    void pause() {
        ::kill(pid_, SIGSTOP);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!all_threads_stopped() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void resume() { ::kill(pid_, SIGCONT); }

    // Waits for the receiver to end by itself (--exit-after); its exit status.
    int wait() {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& out_dir() const { return out_; }

    // Every frame logged so far, in arrival order.
    std::vector<nlohmann::json> frames() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(out_ + "/frames.jsonl");
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }
    std::vector<nlohmann::json> batch_frames() const {
        std::vector<nlohmann::json> out;
        for (auto& f : frames()) {
            if (f["num_rows"].get<std::uint64_t>() > 0) out.push_back(f);
        }
        return out;
    }

  private:
    bool all_threads_stopped() const {
        std::error_code ec;
        std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid_) + "/task", ec);
        if (ec) return false;
        for (const auto& task : tasks) {
            std::ifstream in(task.path() / "stat");
            std::string stat;
            std::getline(in, stat);
            // The state follows the command name, which is in parentheses and may hold anything.
            const auto close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size()) return false;
            if (stat[close + 2] != 'T' && stat[close + 2] != 't') return false;
        }
        return true;
    }
    std::vector<std::string> options_;
    bool record_ = true;
    std::string out_;
    bool owns_dir_ = false;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// Snapshot ids of the accepted batch frames, first arrival of each.
inline std::vector<std::uint64_t> first_arrivals(const SinkProcess& sink) {
    std::vector<std::uint64_t> out;
    for (auto& f : sink.batch_frames()) {
        if (!f["accepted"].get<bool>()) continue;
        const auto id = f["snapshot_id"].get<std::uint64_t>();
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
}

// from, from + 1, ..., to.
inline std::vector<std::uint64_t> id_range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> v;
    for (auto i = from; i <= to; ++i) v.push_back(i);
    return v;
}

// A loopback port with nothing listening on it (bound, then released).
inline std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace pelvaro::testing
