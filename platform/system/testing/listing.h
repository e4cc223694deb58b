// What a folder holds, for tests that check that a write left nothing behind or changed nothing
// it should not have.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "platform/system/files.h"

namespace quenlo {

// The names under a folder, by their paths inside it, each with its bytes ("->" and the target
// for a link, "(folder)" for a folder).
inline std::map<std::string, std::string> listing(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().lexically_relative(dir).string();
        const auto st = it->symlink_status();
        if (fs::is_symlink(st))
            out[name] = "-> " + fs::read_symlink(it->path()).string();
        else if (fs::is_regular_file(st))
            out[name] = read_file(it->path()).value_or("(unreadable)");
        else
            out[name] = "(folder)";
    }
    return out;
}

}  // namespace quenlo
