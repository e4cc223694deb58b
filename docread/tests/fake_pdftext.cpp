// A stand-in for quenlo-pdftext that misbehaves on demand, chosen by the PDF file's stem:
// "crash" aborts, "segv" dies on SIGSEGV, "throw" lets an exception escape, "hang" never ends,
// "late" closes its output and then never ends, "flood" writes without end, "fail" reports an
// ordinary failure, "status" exits with an unknown status. Any other file's bytes are written
// out as the extracted text.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
    rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    if (argc != 2) return 64;
    const std::string stem = std::filesystem::path(argv[1]).stem().string();
    if (stem == "crash") std::abort();
    if (stem == "segv") {
        // A runtime's own handler (a sanitizer's) would turn the signal into an ordinary exit.
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
    }
    if (stem == "throw") throw std::runtime_error("escaped");
    if (stem == "hang" || stem == "late") {
        if (stem == "late") close(1);
        for (;;) pause();
    }
    if (stem == "flood") {
        std::string block(1 << 16, 'x');
        for (;;)
            if (fwrite(block.data(), 1, block.size(), stdout) != block.size()) return 1;
    }
    if (stem == "fail") {
        std::fputs("it is broken on purpose\n", stdout);
        return 2;
    }
    if (stem == "status") return 9;
    std::ifstream in(argv[1], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
}
