// Loaded into the companion by tests (LD_PRELOAD): appends the name of every file the program
// opens through the C library (open, openat, fopen and their 64-bit names) to the file that
// QUENLO_OPENS_LOG names, one a line, then opens it as asked.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using Open = int (*)(const char*, int, ...);
using OpenAt = int (*)(int, const char*, int, ...);
using FOpen = FILE* (*)(const char*, const char*);

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void record(const char* path) {
    const char* log = std::getenv("QUENLO_OPENS_LOG");
    if (!log || !path) return;
    static const auto open_log = real<Open>("open");
    const int fd = open_log(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, path, std::strlen(path));
    (void)!::write(fd, "\n", 1);
    ::close(fd);
}

// The mode argument, present when the flags create a file.
mode_t mode_of(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    record(path);
    return real<Open>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    record(path);
    return real<Open>("open64")(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    record(path);
    return real<OpenAt>("openat")(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    record(path);
    return real<OpenAt>("openat64")(dir, path, flags, mode);
}

FILE* fopen(const char* path, const char* how) {
    record(path);
    return real<FOpen>("fopen")(path, how);
}

FILE* fopen64(const char* path, const char* how) {
    record(path);
    return real<FOpen>("fopen64")(path, how);
}
}
