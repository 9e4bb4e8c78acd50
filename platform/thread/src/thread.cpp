/*
 * Starts pthreads with a chosen stack size. start moves the ThreadStart to the heap and hands it
 * to run_body on the new thread, which names the thread, runs the body and destroys it. join and
 * detach each clear the handle, so a Thread lets go of its thread only once.
 */
#include "pelvaro/thread/thread.hpp"

namespace pelvaro::thread {

namespace {

void* run_body(void* arg) noexcept {
    // The unique_ptr frees the ThreadStart when run_body returns.
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    ::pthread_setname_np(::pthread_self(), start->name.substr(0, 15).c_str());
    start->run(start->body);
    start->destroy(start->body);
    return nullptr;
}

}  // namespace

void Thread::join() noexcept {
    if (!handle_) return;
    ::pthread_join(*handle_, nullptr);
    handle_.reset();
}

void Thread::detach() noexcept {
    if (!handle_) return;
    ::pthread_detach(*handle_);
    handle_.reset();
}

Result<Thread, int> ThreadStart::start(ThreadStart start, std::size_t stack_size) {
    auto owned = std::make_unique<ThreadStart>(std::move(start));
    pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc == 0) {
        rc = ::pthread_attr_setstacksize(&attr, stack_size);
        pthread_t handle{};
        if (rc == 0) rc = ::pthread_create(&handle, &attr, &run_body, owned.get());
        ::pthread_attr_destroy(&attr);
        if (rc == 0) {
            (void)owned.release();  // the thread owns it now
            return Thread(handle);
        }
    }
    // On any failure no thread will run the body, so it is destroyed here.
    owned->destroy(owned->body);
    return err(rc);
}

}  // namespace pelvaro::thread
