// Loaded into the companion by tests (LD_PRELOAD): at its first sendfile, the process sends
// itself SIGTERM, as a user's kill would land while --out copies the made file, then copies as
// asked.
#include <dlfcn.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace {

using SendFile = ssize_t (*)(int, int, off_t*, size_t);

ssize_t signalled_sendfile(const char* name, int out, int in, off_t* offset, size_t count) {
    static bool sent = false;
    if (!sent) {
        sent = true;
        ::kill(::getpid(), SIGTERM);
    }
    static const auto real = reinterpret_cast<SendFile>(::dlsym(RTLD_NEXT, name));
    return real(out, in, offset, count);
}

}  // namespace

extern "C" {

ssize_t sendfile(int out, int in, off_t* offset, size_t count) {
    return signalled_sendfile("sendfile", out, in, offset, count);
}

ssize_t sendfile64(int out, int in, off_t* offset, size_t count) {
    return signalled_sendfile("sendfile64", out, in, offset, count);
}

}  // extern "C"
