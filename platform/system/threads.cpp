#include "platform/system/threads.h"

#include <pthread.h>
#include <string.h>
#include <sys/resource.h>

namespace quenlo::platform {

void set_thread_name(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void disable_core_dumps() {
    rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
}

void limit_address_space(std::uint64_t bytes) {
    rlimit memory{bytes, bytes};
    setrlimit(RLIMIT_AS, &memory);
}

std::string signal_name(int signal) {
    const char* name = sigabbrev_np(signal);
    return name ? name : "?";
}

}  // namespace quenlo::platform
