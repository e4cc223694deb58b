/*
 * Splits dialogue text into spoken segments with speakers and gives each speaker a voice.
 * parse_script walks the lines, lets find_label separate a label from the speech, and accepts the
 * text only when it looks enough like a script. script_speakers then lists the distinct names, and
 * cast_script copies the voices and settings for cast_voices, which works on its arguments alone.
 * Segments hold byte offsets, so they are meaningful only together with the text that was parsed.
 * Speaker names are compared in their to_lower form.
 */
#include "apps/studio/src/speaking/script.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/speaking/voice_resolution.h"
#include "base/utf.h"

namespace quenlo {
namespace {

// ASCII is answered without asking ICU. Letters of scripts without case are not lower-case, so a
// label such as "海賊:" passes the test in find_label.
bool is_lowercase(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

// The character that ends just before `i`, and `i` moved to its first byte.
char32_t prev_char(std::string_view s, std::size_t& i) {
    // `i` must be greater than 0, or this wraps around. The loop then steps back over at most
    // three continuation bytes, as a UTF-8 character has at most four bytes.
    std::size_t j = i - 1;
    while (j > 0 && i - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    std::size_t k = j;
    char32_t c = next_char(s, k);
    if (k != i) {  // damaged text: step back one byte only
        // U+FFFD is not white space, so end_of_words stops here and keeps the damaged byte in the
        // segment.
        j = i - 1;
        c = U'\uFFFD';
    }
    i = j;
    return c;
}

// The first byte at or after `from` that starts no white space (s.size() when none).
std::size_t skip_space(std::string_view s, std::size_t from) {
    while (from < s.size()) {
        auto b = static_cast<unsigned char>(s[from]);
        if (b < 0x80) {
            // 0x09 to 0x0D are tab, line feed, vertical tab, form feed and carriage return.
            if (b != ' ' && (b < 0x09 || b > 0x0D)) break;
            ++from;
            continue;
        }
        // next_char moves `j` past the character; `from` follows only once that character proves
        // to be white space, so the result stays on its first byte.
        std::size_t j = from;
        if (!is_whitespace(next_char(s, j))) break;
        from = j;
    }
    return from;
}

// Just after the last character of s[from, size) that is not white space (`from` when none).
std::size_t end_of_words(std::string_view s, std::size_t from) {
    std::size_t end = s.size();
    while (end > from) {
        auto b = static_cast<unsigned char>(s[end - 1]);
        if (b < 0x80) {
            if (b != ' ' && (b < 0x09 || b > 0x0D)) break;
            --end;
            continue;
        }
        // prev_char looks at all of `s`, not just the part after `from`. `from` must therefore be
        // a character boundary, or the step back could end before it.
        std::size_t j = end;
        if (!is_whitespace(prev_char(s, j))) break;
        end = j;
    }
    return end;
}

// 1 to 3 words, at most 30 characters, an alphabetic first character, and nothing but
// alphanumerics, space, "-", ".", "'" and "’".
bool is_speaker_name(std::string_view name) {
    if (name.empty()) return false;
    std::size_t i = 0, chars = 0, words = 0;
    bool in_word = false;
    while (i < name.size()) {
        char32_t c = next_char(name, i);
        // The limit counts characters, not bytes, so 30 Cyrillic letters pass although they take
        // 60 bytes.
        if (++chars > 30) return false;
        if (chars == 1 && !is_alphabetic(c)) return false;
        bool allowed =
            c == ' ' || c == '-' || c == '.' || c == '\'' || c == U'\u2019' || is_alphanumeric(c);
        if (!allowed) return false;
        // Only a space ends a word: "Jean-Luc" is one word, and a double space adds none. "Mary
        // Ann Lee Smith" fails when its fourth word begins.
        if (c == ' ') {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            if (++words > 3) return false;
        }
    }
    return words >= 1;
}

// `name` is a view into the line given to find_label, so parse_script copies it before keeping it.
struct Label {
    std::string_view name;   // trimmed
    std::size_t spoken = 0;  // where the spoken text begins in the line
};

// The label of a line with its line breaks removed, if it carries one.
std::optional<Label> find_label(std::string_view line) {
    std::size_t pos = skip_space(line, 0);
    // Each mark is tried once, in this order. In "- **Anna:** Hi" the "- " and the "**" go,
    // leaving `pos` at 4; the colon is then at 4 in `rest`, and `spoken` becomes 4 + 5 + 2 = 11,
    // just after the closing "**".
    for (std::string_view mark : {"- ", "* ", "**"}) {
        if (line.size() - pos >= 2 && line.substr(pos, 2) == mark) pos += 2;
    }
    std::string_view rest = line.substr(pos);
    std::string_view name;
    std::size_t spoken = 0;
    // The bracket form needs no colon but swallows one directly after it: "[Anna]: Hi" has `close`
    // at 5 and `spoken` at 7. Its name may begin in lower case, as that test belongs to the other
    // form. Without a closing bracket the line has no label, even if a colon follows.
    if (!rest.empty() && rest[0] == '[') {
        std::size_t close = rest.find(']', 1);
        if (close == std::string_view::npos) return std::nullopt;
        name = rest.substr(1, close - 1);
        spoken = pos + close + 1;
        if (spoken < line.size() && line[spoken] == ':') ++spoken;
    } else {
        // Bytes suffice: neither ":" nor the lead byte of "：" (EF BC 9A) is ever a continuation
        // byte, so the first match is the first such character.
        std::size_t colon = std::string_view::npos, after = 0;
        bool full_width = false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == ':') {
                colon = i;
                after = i + 1;
                break;
            }
            if (rest[i] == '\xEF' && rest.substr(i, 3) == "\xEF\xBC\x9A") {
                colon = i;
                after = i + 3;
                full_width = true;
                break;
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view tail = rest.substr(after);
        if (!full_width && !tail.empty() && !tail.starts_with("**")) {
            std::size_t j = 0;
            if (!is_whitespace(next_char(tail, j))) return std::nullopt;
        }
        // In "**Anna**: Hi" the closing marks stand before the colon and are cut from the name; in
        // "**Anna:** Hi" they follow it and are skipped through `spoken`.
        name = rest.substr(0, colon);
        while (name.ends_with("**")) name.remove_suffix(2);
        // next_char below needs at least one byte to read.
        if (name.empty()) return std::nullopt;
        std::size_t j = 0;
        // A lower-case start marks ordinary prose, such as "for example: this".
        if (is_lowercase(next_char(name, j))) return std::nullopt;
        spoken = pos + after;
        if (tail.starts_with("**")) spoken += 2;
    }
    // The name must be trimmed first, because is_speaker_name refuses a leading space; "[ Anna ]"
    // passes only this way.
    name = trim(name);
    if (!is_speaker_name(name)) return std::nullopt;
    return Label{name, spoken};
}

// Speaker names stand for one speaker when their full lower-case forms are equal.
struct SpeakerSet {
    std::unordered_set<std::string> lowered;
    // In order of first appearance, each in its first spelling: "Anna" followed by "ANNA" leaves
    // only "Anna".
    std::vector<std::string> names;
    void add(const std::string& name) {
        if (lowered.insert(to_lower(name)).second) names.push_back(name);
    }
};

// Words of other languages for the stock characters, keyed by their lower-case form.
const std::unordered_map<std::string_view, std::string_view>& character_words() {
    // Built once, on the first call. The views point to string literals, so they stay valid for
    // the whole run.
    static const std::unordered_map<std::string_view, std::string_view> table = [] {
        const struct {
            std::string_view character;
            std::initializer_list<std::string_view> words;
        } rows[] = {
            {"pirate", {"pirata", "pirat", "海賊", "пират"}},
            {"robot", {"roboter", "robô", "ロボット", "робот"}},
            {"wizard", {"mago", "zauberer", "sorcier", "magicien", "魔法使い", "волшебник"}},
            {"fairy", {"hada", "fee", "fée", "fada", "fata", "妖精", "фея"}},
            {"ghost",
             {"fantasma", "geist", "gespenst", "fantôme", "幽霊", "привидение", "призрак"}},
            {"granny",
             {"abuela", "oma", "mamie", "grand-mère", "vovó", "avó", "nonna", "おばあちゃん",
              "бабушка"}},
            {"cowboy", {"vaquero", "caubói", "カウボーイ", "ковбой"}},
            {"villain", {"villano", "bösewicht", "méchant", "vilão", "cattivo", "悪役", "злодей"}},
            {"monster",
             {"monstruo", "monstre", "monstro", "mostro", "怪物", "モンスター", "монстр"}},
            {"butler", {"mayordomo", "majordome", "mordomo", "maggiordomo", "執事", "дворецкий"}},
            {"surfer", {"surfista", "surfeur", "サーファー", "сёрфер"}},
            {"grumpy", {"gruñón", "griesgram", "grincheux", "ranzinza", "brontolone", "ворчун"}},
        };
        std::unordered_map<std::string_view, std::string_view> t;
        // emplace keeps the earlier entry, so a word listed in two rows would stand for the
        // character of the first.
        for (const auto& row : rows)
            for (std::string_view w : row.words) t.emplace(w, row.character);
        return t;
    }();
    return table;
}

// Names by which a speaker is the user or the narrator, lower-case.
bool is_narrator_or_self(std::string_view lowered) {
    static const std::unordered_set<std::string_view> words = {
        "i",         "me",         "myself",     "yo",         "eu",          "io",
        "ich",       "moi",        "私",         "僕",         "я",           "narrator",
        "narration", "narrador",   "narradora",  "narrateur",  "narratrice",  "narratore",
        "erzähler",  "erzählerin", "ナレーター", "рассказчик", "рассказчица",
    };
    return words.contains(lowered);
}

}  // namespace

// A line without a label goes to the speaker of the last label, and lines before the first label
// become segments without a speaker. A label with no speech after it makes no segment, but still
// sets the speaker for the lines that follow.
std::optional<std::vector<ScriptSegment>> parse_script(std::string_view text) {
    std::vector<ScriptSegment> segments;
    // At most one segment a line: one reservation spares the moves of a growing list.
    segments.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    // The test needs only whether the segments have a second speaker: the lower-cased speaker of
    // the first segment that has one, until a segment of another appears. A label with nothing
    // spoken after it names no segment's speaker.
    std::optional<std::string> first_speaker;
    bool two_speakers = false;
    std::optional<std::string> current;
    std::string current_lowered;
    auto note_speaker = [&] {
        if (two_speakers || !current) return;
        if (!first_speaker)
            first_speaker = current_lowered;
        else
            two_speakers = current_lowered != *first_speaker;
    };
    std::size_t lines = 0, labels = 0;
    std::size_t line_start = 0;
    while (line_start < text.size()) {
        std::size_t next = text.find('\n', line_start);
        // `next` lies past the line feed, or at the end of the text for a last line without one,
        // so each round moves forward.
        next = next == std::string_view::npos ? text.size() : next + 1;
        std::string_view line = text.substr(line_start, next - line_start);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        std::size_t first = skip_space(line, 0);
        // Blank lines are not counted, so spacing between speeches does not lower the share of
        // labelled lines. They also leave the current speaker as it is.
        if (first == line.size()) {
            line_start = next;
            continue;
        }
        ++lines;
        if (auto label = find_label(line)) {
            current = std::string(label->name);
            // Only note_speaker reads current_lowered, and it stops doing so once two_speakers is
            // set, so the lower-casing can be skipped from then on.
            if (!two_speakers) current_lowered = to_lower(*current);
            ++labels;
            std::size_t start = skip_space(line, label->spoken);
            std::size_t end = end_of_words(line, start);
            if (start < end) {
                // The line was shortened only at its end, so adding line_start turns its offsets
                // into offsets of the text. With "Anna: Hi" starting at byte 10, the speech at 6
                // to 8 becomes 16 to 18.
                segments.push_back({current, line_start + start, line_start + end});
                note_speaker();
            }
        } else {
            // `first` is on a character that is not white space, so the test for an empty segment
            // made above is not needed here.
            segments.push_back(
                {current, line_start + first, line_start + end_of_words(line, first)});
            note_speaker();
        }
        line_start = next;
    }
    // At least half of the non-blank lines must carry a label. Three labels in five lines pass, as
    // 6 >= 5; three in seven fail, as 6 < 7. Labels without speech count here too.
    if (two_speakers && labels >= 3 && 2 * labels >= lines) return segments;
    return std::nullopt;
}

std::vector<std::string> script_speakers(const std::vector<ScriptSegment>& segments) {
    SpeakerSet speakers;
    for (const ScriptSegment& s : segments)
        if (s.speaker) speakers.add(*s.speaker);
    // `names` is a member, not a local variable, so without std::move the list would be copied.
    return std::move(speakers.names);
}

// Keeps the order of the voices, which cast_voices relies on for name matches and for handing out
// spare voices.
std::vector<CastCandidate> voice_cast_entries(std::vector<VoiceMeta> voices) {
    std::vector<CastCandidate> out;
    out.reserve(voices.size());
    for (VoiceMeta& v : voices)
        out.push_back({std::move(v.id), std::move(v.name), std::move(v.category), v.builtin});
    return out;
}

// Works in two passes. The first settles the speakers with a stored, matching or narrator voice;
// the second gives the rest voices not yet taken. In a single pass, an early speaker could be
// handed the voice that a later one asks for by name. Settled choices may coincide: "I" and
// "Narrator" can both get the active voice.
std::vector<CastEntry> cast_voices(const std::vector<std::string>& speakers,
                                   const std::map<std::string, std::string>& cast,
                                   const std::vector<CastCandidate>& candidates,
                                   std::string_view active_voice) {
    constexpr std::string_view kPreset = "preset-";
    // The views here and in by_key point into the ids of `candidates`, which must outlive them
    // unchanged.
    std::unordered_set<std::string_view> listed;
    // Each key of the name match to the first candidate it finds, so one look-up per speaker
    // gives what a walk over the candidates in order would.
    std::unordered_map<std::string, std::string_view> by_key;
    for (const CastCandidate& c : candidates) {
        listed.insert(c.id);
        by_key.emplace(to_lower(c.name), c.id);
        // A built-in voice is also found by its id: "preset-old-man" answers to "old man". The
        // rest of the id is not lower-cased, so this works only for ids already in lower case.
        if (c.builtin && c.id.size() >= kPreset.size() && c.id.starts_with(kPreset)) {
            std::string rest = c.id.substr(kPreset.size());
            for (char& ch : rest)
                if (ch == '-') ch = ' ';
            by_key.emplace(std::move(rest), c.id);
        }
    }

    std::vector<std::optional<std::string>> choices;
    choices.reserve(speakers.size());
    std::unordered_set<std::string> taken;
    for (const std::string& speaker : speakers) {
        std::string lowered = to_lower(speaker);
        std::optional<std::string> choice;
        // A stored choice counts only while its voice is still listed; otherwise the speaker is
        // matched by name like a new one.
        if (auto stored = cast.find(lowered);
            stored != cast.end() && listed.contains(stored->second)) {
            choice = stored->second;
        } else {
            std::string_view key = lowered;
            const auto& words = character_words();
            // "Pirat" becomes the key "pirate"; a name not in the table is looked up as it is.
            if (auto w = words.find(lowered); w != words.end()) key = w->second;
            // The name match comes before the narrator test, so a voice called "Narrator" wins
            // over the active voice.
            if (auto match = by_key.find(std::string(key)); match != by_key.end()) {
                choice = std::string(match->second);
            } else if (is_narrator_or_self(lowered)) {
                choice = std::string(active_voice);
            }
        }
        if (choice) taken.insert(*choice);
        choices.push_back(std::move(choice));
    }

    // Spare voices in the order they are handed out: the active one, the natural built-in ones,
    // then the other built-in ones. The active voice may occur twice, which does no harm, as a
    // taken id is skipped.
    std::vector<std::string_view> pool{active_voice};
    std::vector<std::string_view> natural;
    for (const CastCandidate& c : candidates)
        if (c.builtin && c.category == "natural") natural.push_back(c.id);
    // Takes the two halves of the natural voices in turn, the first half being the longer when the
    // count is odd. With n = 5, h is 3 and the order is 0, 3, 1, 4, 2.
    const std::size_t n = natural.size(), h = n - n / 2;
    for (std::size_t i = 0; i < h; ++i) {
        pool.push_back(natural[i]);
        if (h + i < n) pool.push_back(natural[h + i]);
    }
    for (const CastCandidate& c : candidates)
        if (c.builtin && c.category != "natural") pool.push_back(c.id);

    // The taken set only grows, so a pool id found taken stays taken: one cursor walks the pool.
    std::size_t next_spare = 0;
    std::vector<CastEntry> out;
    out.reserve(speakers.size());
    for (std::size_t i = 0; i < speakers.size(); ++i) {
        std::string voice;
        if (choices[i]) {
            voice = std::move(*choices[i]);
        } else {
            while (next_spare < pool.size() && taken.contains(std::string(pool[next_spare])))
                ++next_spare;
            // Once the pool is used up, each remaining speaker gets the active voice, so voices
            // then repeat.
            voice = std::string(next_spare < pool.size() ? pool[next_spare] : active_voice);
            taken.insert(voice);
        }
        out.push_back({speakers[i], std::move(voice)});
    }
    return out;
}

std::vector<CastEntry> cast_script(AppState& state, const std::vector<std::string>& speakers) {
    std::vector<CastCandidate> candidates = voice_cast_entries(state.voices.list());
    std::map<std::string, std::string> cast;
    std::string active;
    {
        auto settings = state.settings.lock();
        cast = settings->cast;
        active = settings->active_voice.value_or("");
    }
    return cast_voices(speakers, cast, candidates, active);
}

std::string cast_voice_names(const AppState& state, const std::vector<CastEntry>& cast) {
    std::unordered_set<std::string_view> ids;
    std::unordered_set<std::string> names;
    std::string out;
    for (const CastEntry& entry : cast) {
        // The same id is dropped before its name is looked up. Different ids can still share a
        // display name, so the names are checked as well.
        if (!ids.insert(entry.voice).second) continue;
        std::string name = voice_display_name(state, entry.voice);
        if (names.contains(name)) continue;
        // Must come before the insert below, as an empty set is what marks the first name, which
        // takes no separator.
        if (!names.empty()) out += ", ";
        out += name;
        names.insert(std::move(name));
    }
    return out;
}

}  // namespace quenlo
