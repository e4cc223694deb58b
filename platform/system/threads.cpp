/*
 * Thin wrappers over pthread and Linux process calls. A thread with a chosen stack gets its work
 * and name through a struct on the caller's stack, then names itself before running the work. The
 * limits apply to the whole process.
 */
#include "platform/system/threads.h"

#include <fmt/format.h>
#include <pthread.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quenlo::platform {

void set_thread_name(const std::string& name) {
    // Linux takes 15 bytes plus the terminator and refuses a longer name outright, so it is cut
    // here.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

namespace {
struct ThreadWork {
    std::function<void()> work;
    std::string name;
};
void* run_thread_work(void* arg) {
    auto* w = static_cast<ThreadWork*>(arg);
    set_thread_name(w->name);
    w->work();
    return nullptr;
}
}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::string& name,
                                std::function<void()> work) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(errno_error(rc));
    // A refused size is kept in `rc`, so the attributes are destroyed before any error is
    // returned.
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    ThreadWork w{std::move(work), name};
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, run_thread_work, &w);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(errno_error(rc));
    // The new thread uses `w` through a pointer, so this frame must outlive it; returning without
    // the join would leave that pointer dangling.
    pthread_join(thread, nullptr);
    return {};
}

Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("find the running program: {}", ec.message()));
    return path;
}

bool has_package_identity() { return false; }

std::int64_t process_id() { return ::getpid(); }

void disable_core_dumps() {
    // Lowers the hard limit too, which an unprivileged process cannot raise again.
    rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
}

void limit_address_space(std::uint64_t bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // ASan and TSan map terabytes of shadow memory before main: under a cap of a few gigabytes
    // their next mapping would fail and end the process, so an instrumented build has none.
    (void)bytes;
    return;
#endif
    rlimit memory{bytes, bytes};
    setrlimit(RLIMIT_AS, &memory);
}

std::string signal_name(int signal) {
    // Gives null for a number that is no known signal.
    const char* name = sigabbrev_np(signal);
    return name ? name : "?";
}

}  // namespace quenlo::platform
