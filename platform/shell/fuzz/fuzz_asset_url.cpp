// The web view's local-file protocol on what a page asks for: the "Range" header (the first two
// bytes give the file's size) and the percent-escaped path. A range lies inside the file, and a
// decoded path comes back from its own escaping.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz/check.h"
#include "platform/shell/asset_scope.h"

namespace {

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quenlo::shell;
    using quenlo::fuzz::require;
    if (size < 2) return 0;
    // Up to 64 KiB, or that many TiB when the high bit is set.
    std::uint64_t file_size = data[0] | (data[1] & 0x7f) << 8;
    if (data[1] & 0x80) file_size <<= 40;
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

    if (auto range = parse_range(text, file_size)) {
        require(range->first <= range->last && range->last < file_size,
                "a range lies inside the file");
        require(range->length() <= file_size, "a range is no longer than the file");
    }
    if (auto decoded = percent_decode(text)) {
        auto again = percent_decode(percent_encode(*decoded));
        require(again && *again == *decoded, "a decoded text comes back from its escaping");
        if (text.find('%') == std::string_view::npos)
            require(*decoded == text, "a text without escapes stays as it is");
    }
    if (auto path = asset_path(text)) require(path->is_absolute(), "an asset path is absolute");
    (void)mime_type(text);
    return 0;
}
