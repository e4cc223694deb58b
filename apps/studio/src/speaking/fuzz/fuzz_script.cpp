// The dialogue-script reader on any text: the segments lie in the text in order, each on one line,
// on character boundaries and without white space at either end, and the speakers are distinct.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "apps/studio/src/speaking/script.h"
#include "base/fuzz/check.h"
#include "base/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quenlo;
    using quenlo::fuzz::require;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto segments = parse_script(text);
    if (!segments) return 0;
    const bool utf8 = valid_utf8(text);
    std::size_t last_end = 0;
    for (const ScriptSegment& s : *segments) {
        require(s.start < s.end && s.end <= text.size(), "a segment lies in the text");
        require(s.start >= last_end, "segments come in order without overlapping");
        last_end = s.end;
        const std::string_view spoken = text.substr(s.start, s.end - s.start);
        require(spoken.find('\n') == std::string_view::npos, "a segment stays on its line");
        for (char edge : {spoken.front(), spoken.back()})
            require(edge != ' ' && edge != '\t' && edge != '\r', "no white space at either end");
        if (utf8)
            require(is_char_boundary(text, s.start) && is_char_boundary(text, s.end),
                    "a segment lies on character boundaries");
    }
    const auto speakers = script_speakers(*segments);
    require(!speakers.empty(), "a script has speakers");
    require(std::set<std::string>(speakers.begin(), speakers.end()).size() == speakers.size(),
            "each speaker is listed once");
    return 0;
}
