// What the file readers of this folder share: opening for reading, reading a whole regular file,
// and listing a folder. Internal to platform/system.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "platform/system/files.h"

namespace quenlo {

// Opens `name` (relative to the folder `at`, or absolute) for reading, without waiting on a pipe
// or a device and without taking a terminal.
Result<File> open_for_reading(int at, const char* name);

// The whole of the open `file` when it is a regular file of at most `max_bytes`.
Result<std::string> read_whole(File& file, std::size_t max_bytes);

// A folder open for listing, by its path or by an open descriptor that it takes over; closed
// when dropped.
struct Listing {
    explicit Listing(const std::filesystem::path& dir) : d(::opendir(dir.c_str())) {}
    explicit Listing(int fd) : d(::fdopendir(fd)) {
        if (!d) ::close(fd);
    }
    ~Listing() {
        if (d) ::closedir(d);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    // The next name other than "." and ".."; null at the end or on an error.
    const char* next() {
        while (const dirent* e = ::readdir(d)) {
            const char* n = e->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
            return n;
        }
        return nullptr;
    }

    DIR* d;
};

}  // namespace quenlo
