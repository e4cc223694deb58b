// Dialogue scripts and voice casting: whether a text is a script of labelled lines, its segments
// and speakers, and the voice each speaker is given.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/studio/src/state/payloads.h"  // CastEntry
#include "apps/studio/src/stores/voice_records.h"

namespace quenlo {

struct AppState;

// One stretch of spoken text: byte offsets into the whole text, never covering white space at
// either end, a label or a line break.
struct ScriptSegment {
    std::optional<std::string> speaker;  // absent before the first label
    std::size_t start = 0;
    std::size_t end = 0;  // greater than start
    bool operator==(const ScriptSegment&) const = default;
};

// The segments in text order when the text is a script (two speakers or more, three labels or
// more, at least half of the non-blank lines labelled); nothing otherwise.
std::optional<std::vector<ScriptSegment>> parse_script(std::string_view text);

// The distinct speakers in order of first appearance; names equal after full lower-casing are one
// speaker, spelled as first written.
std::vector<std::string> script_speakers(const std::vector<ScriptSegment>& segments);

// A voice as casting sees it.
struct CastCandidate {
    std::string id;
    std::string name;
    std::string category;
    bool builtin = false;
    bool operator==(const CastCandidate&) const = default;
};

std::vector<CastCandidate> voice_cast_entries(std::vector<VoiceMeta> voices);

// One voice id per speaker, in speaker order: the user's stored choice while that voice is listed,
// else a voice named like the speaker (or like the stock character the name stands for), else the
// active voice for a narrator or the user, else a spare voice of the pool, one per speaker, and
// the active voice once the pool is used up. `cast` maps trimmed lower-cased names to voice ids.
std::vector<CastEntry> cast_voices(const std::vector<std::string>& speakers,
                                   const std::map<std::string, std::string>& cast,
                                   const std::vector<CastCandidate>& candidates,
                                   std::string_view active_voice);

// `cast_voices` over the voice library and the settings' map and active voice.
std::vector<CastEntry> cast_script(AppState& state, const std::vector<std::string>& speakers);

// The distinct names of the cast's voices in order, joined with ", "; an unknown id gives the
// empty name.
std::string cast_voice_names(const AppState& state, const std::vector<CastEntry>& cast);

}  // namespace quenlo
