/*
 * Holds the set of files that may be served and reads the parts of a request that select one: the
 * path, the byte range and the type. A URL path is decoded and normalised by asset_path before
 * allowed() looks it up, and parse_range then works on the size of the opened file. Parsers return
 * nothing for input they cannot accept, leaving the reply to the caller.
 */
#include "platform/shell/asset_scope.h"

#include <charconv>

namespace quenlo::shell {
namespace {

// Works on the text alone: "/a/b/../c" becomes "/a/c", symbolic links are not resolved and the
// file need not exist. Both allow() and allowed() use it, so spellings match.
std::filesystem::path normal(const std::filesystem::path& path) {
    return std::filesystem::absolute(path).lexically_normal();
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be digits; a sign, trailing text or a value beyond 64 bits is refused.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

}  // namespace

void AssetScope::allow(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    files_.insert(normal(path));
}

bool AssetScope::allowed(const std::filesystem::path& path) const {
    auto wanted = normal(path);
    std::lock_guard lock(mutex_);
    return files_.contains(wanted);
}

std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
    constexpr std::string_view kUnit = "bytes=";
    while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
    while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
    // An empty file has no last byte, and size - 1 would wrap around.
    if (!header.starts_with(kUnit) || size == 0) return std::nullopt;
    header.remove_prefix(kUnit.size());
    if (header.find(',') != std::string_view::npos) return std::nullopt;
    auto dash = header.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto first_text = header.substr(0, dash), last_text = header.substr(dash + 1);
    if (first_text.empty()) {
        auto tail = number(last_text);
        if (!tail || *tail == 0) return std::nullopt;
        // Of 2000 bytes, "-500" gives 1500 to 1999, and "-5000" gives the whole file.
        return ByteRange{*tail >= size ? 0 : size - *tail, size - 1};
    }
    auto first = number(first_text);
    if (!first || *first >= size) return std::nullopt;
    if (last_text.empty()) return ByteRange{*first, size - 1};
    auto last = number(last_text);
    if (!last || *last < *first) return std::nullopt;
    // An end past the file is cut: "100-9999" of 2000 bytes gives 100 to 1999.
    return ByteRange{*first, std::min(*last, size - 1)};
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be present, so "%4" at the end is malformed.
        if (i + 2 >= text.size()) return std::nullopt;
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

std::optional<std::filesystem::path> asset_path(std::string_view url_path) {
    auto decoded = percent_decode(url_path);
    if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
    // Tested after decoding, since "%00" would otherwise cut the path short in C calls.
    if (decoded->find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(*decoded).lexically_normal();
}

std::string mime_type(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
        {".woff2", "font/woff2"},  {".txt", "text/plain"},     {".json", "application/json"},
        {".svg", "image/svg+xml"}, {".png", "image/png"},      {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},   {".wav", "audio/wav"},      {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4"},     {".m4b", "audio/mp4"},      {".ogg", "audio/ogg"},
    };
    // The comparison is case-sensitive, so ".PNG" falls through to the default.
    for (auto [ext, type] : kTypes)
        if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext)
            return std::string(type);
    return "application/octet-stream";
}

}  // namespace quenlo::shell
