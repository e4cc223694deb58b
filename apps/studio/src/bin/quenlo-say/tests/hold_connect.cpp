// Loaded into the companion by tests (LD_PRELOAD): holds the process right after its connection
// to one port is made, until the test lets it go, so that the test can change what listens on the
// port in between. QUENLO_HOLD_PORT names the port and QUENLO_HOLD_FDS "N,G" two inherited pipe
// ends: a byte is written to N once connected, then a byte awaited on G.
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" int connect(int fd, const sockaddr* address, socklen_t size) {
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    static const auto real = reinterpret_cast<Connect>(::dlsym(RTLD_NEXT, "connect"));
    const int result = real(fd, address, size);
    const int saved = errno;
    const char* port = std::getenv("QUENLO_HOLD_PORT");
    const char* fds = std::getenv("QUENLO_HOLD_FDS");
    int notify = -1, go = -1;
    const bool held =
        port && fds && std::sscanf(fds, "%d,%d", &notify, &go) == 2 &&
        address->sa_family == AF_INET &&
        ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port) == std::atoi(port) &&
        (result == 0 || saved == EINPROGRESS);
    if (held) {
        // A non-blocking connect is held once the connection is made.
        pollfd made{fd, POLLOUT, 0};
        (void)::poll(&made, 1, 10000);
        char byte = 1;
        if (::write(notify, &byte, 1) == 1) (void)::read(go, &byte, 1);
    }
    errno = saved;
    return result;
}
