#include "platform/system/process_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "platform/system/files.h"
#include "platform/system/threads.h"

namespace quenlo::platform {

std::optional<std::uint32_t> parse_stat_parent(std::string_view stat) {
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // Fields: state, then the parent id.
    for (int field = 0; field < 2; ++field) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        if (field == 1) break;
        const auto end = rest.find(' ');
        if (end == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(end);
    }
    std::uint32_t parent = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    return parent;
}

std::optional<std::uint32_t> parent_process_id(std::uint32_t pid) {
    // Read on the descriptor, not through a stream, which would set up the C++ locale first: the
    // companion reads a few of these before each request and must start quickly.
    auto file = File::open_read(fmt::format("/proc/{}/stat", pid));
    if (!file) return std::nullopt;
    std::string text;
    char buffer[1024];
    for (;;) {
        const auto n = file->read(buffer);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        text.append(buffer, *n);
    }
    return parse_stat_parent(text);
}

std::vector<std::uint32_t> process_chain(std::uint32_t pid, std::size_t max_ids) {
    std::vector<std::uint32_t> chain;
    if (max_ids == 0) return chain;
    chain.push_back(pid);
    while (chain.size() < max_ids) {
        const auto parent = parent_process_id(chain.back());
        if (!parent || *parent == 0) break;
        if (std::find(chain.begin(), chain.end(), *parent) != chain.end()) break;
        chain.push_back(*parent);
    }
    return chain;
}

namespace {

// The text of a file of /proc, without its final line break; empty when it cannot be read.
std::string proc_text(const std::string& path) {
    auto text = read_file(path, 4096);
    if (!text) return {};
    if (text->ends_with('\n')) text->pop_back();
    return *text;
}

// The line of /proc/<pid>/status that begins with `field`; empty when there is none.
std::string status_line(const std::string& proc, std::string_view field) {
    const std::string text = proc_text(proc + "/status");
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        if (std::string_view(text).substr(at, end - at).starts_with(field))
            return text.substr(at, end - at);
        at = end + 1;
    }
    return {};
}

}  // namespace

bool live_process_of_ours(std::uint64_t pid) {
    if (pid == static_cast<std::uint64_t>(process_id())) return true;
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string uid = status_line(proc, "Uid:");
    if (uid.empty() || uid != status_line("/proc/self", "Uid:")) return false;
    std::error_code ec;
    if (std::filesystem::equivalent(proc + "/exe", "/proc/self/exe", ec)) return true;
    const std::string name = proc_text(proc + "/comm");
    return !name.empty() && name == proc_text("/proc/self/comm");
}

}  // namespace quenlo::platform
