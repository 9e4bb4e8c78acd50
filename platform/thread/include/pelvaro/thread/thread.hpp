// Threads with a name and a stack size of our choosing. std::thread takes the process default stack
// (8 MiB here, more on some systems) for every thread; the service's threads and the lane threads run
// with 2 MiB each, which pthread attributes can set and std::thread cannot.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pelvaro/result.hpp"

namespace pelvaro::thread {

inline constexpr std::size_t kStackSize = std::size_t{2} << 20;  // 2 MiB

// An owned thread: joined when its owner goes, unless it was joined or detached before.
class Thread {
  public:
    Thread() noexcept = default;
    Thread(Thread&& o) noexcept : handle_(std::exchange(o.handle_, std::nullopt)) {}
    Thread& operator=(Thread&& o) noexcept {
        if (this != &o) {
            join();
            handle_ = std::exchange(o.handle_, std::nullopt);
        }
        return *this;
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() { join(); }

    bool joinable() const noexcept { return handle_.has_value(); }
    // Waits for the thread to end; does nothing when there is none.
    void join() noexcept;
    // Lets the thread run on its own.
    void detach() noexcept;

  private:
    friend struct ThreadStart;
    explicit Thread(pthread_t handle) noexcept : handle_(handle) {}
    std::optional<pthread_t> handle_;
};

// What a new thread runs: its name and its body, type-erased through plain function pointers (no
// virtual call on the new thread, so nothing there depends on run-time type checks).
struct ThreadStart {
    std::string name;
    void* body = nullptr;  // owned
    void (*run)(void*) = nullptr;
    void (*destroy)(void*) noexcept = nullptr;

    static Result<Thread, int> start(ThreadStart start, std::size_t stack_size);
};

// Starts `body` on a new thread named `name` (cut to the 15 bytes Linux keeps) with a stack of
// `stack_size` bytes. The error is the errno value of the refusal (EAGAIN when the system is out of
// threads or memory). A body that throws ends the process (std::terminate).
template <class F>
Result<Thread, int> start_thread(std::string name, F body, std::size_t stack_size = kStackSize) {
    return ThreadStart::start(
        ThreadStart{std::move(name), new F(std::move(body)), [](void* f) { (*static_cast<F*>(f))(); },
                    [](void* f) noexcept { delete static_cast<F*>(f); }},
        stack_size);
}

}  // namespace pelvaro::thread
