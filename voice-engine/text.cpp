#include "voice-engine/text.h"

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "voice-engine/string_growth.h"
#include "base/utf.h"

namespace quenlo {

namespace {

constexpr std::array<std::string_view, 8> kCodes = {"en", "es", "de", "fr", "pt", "it", "ja", "ru"};

std::atomic<std::uint8_t> g_mask{0};
std::atomic<std::uint8_t> g_default{0};

bool contains_any(std::string_view text, std::initializer_list<char32_t> letters) {
    for (std::size_t i = 0; i < text.size();) {
        // Every letter tested is outside ASCII: skip ASCII bytes without decoding.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t c = next_char(text, i);
        for (char32_t l : letters)
            if (c == l) return true;
    }
    return false;
}

bool has_kana(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t c = next_char(text, i);
        if (c >= 0x3040 && c <= 0x30FF) return true;
    }
    return false;
}

Language from_cld2(CLD2::Language l) {
    switch (l) {
        case CLD2::ENGLISH:
            return Language::En;
        case CLD2::SPANISH:
            return Language::Es;
        case CLD2::GERMAN:
            return Language::De;
        case CLD2::FRENCH:
            return Language::Fr;
        case CLD2::PORTUGUESE:
            return Language::Pt;
        case CLD2::ITALIAN:
            return Language::It;
        case CLD2::JAPANESE:
            return Language::Ja;
        case CLD2::RUSSIAN:
            return Language::Ru;
        default:
            return Language::None;
    }
}

// CLD2 scores every language it knows; the answer is the best-scoring allowed language among
// its top three, with the share of the text in that language as the confidence. An unreliable
// verdict halves the confidence, so it is never accepted.
class Cld2Identifier final : public LanguageIdentifier {
  public:
    std::optional<LanguageGuess> identify(std::string_view text,
                                          std::span<const Language> allow) const override {
        if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
        CLD2::CLDHints hints{nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
        // CLD2 leaves these unset when it stops at bytes that are not UTF-8.
        CLD2::Language lang3[3] = {CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE,
                                   CLD2::UNKNOWN_LANGUAGE};
        int percent3[3] = {};
        double score3[3] = {};
        int text_bytes = 0;
        bool reliable = false;
        int valid_prefix = 0;
        CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), static_cast<int>(text.size()), true,
                                                &hints, 0, lang3, percent3, score3, nullptr,
                                                &text_bytes, &reliable, &valid_prefix);
        for (int k = 0; k < 3; ++k) {
            Language l = from_cld2(lang3[k]);
            if (l == Language::None || percent3[k] <= 0) continue;
            if (std::find(allow.begin(), allow.end(), l) == allow.end()) continue;
            double confidence = percent3[k] / 100.0;
            if (!reliable) confidence /= 2;
            return LanguageGuess{l, confidence};
        }
        return std::nullopt;
    }
};

}  // namespace

std::string_view lang_code(Language lang) {
    auto i = static_cast<std::size_t>(lang);
    return i < kCodes.size() ? kCodes[i] : std::string_view();
}

Language lang_from_code(std::string_view code) {
    for (std::size_t i = 0; i < kCodes.size(); ++i)
        if (code == kCodes[i]) return static_cast<Language>(i);
    return Language::None;
}

void set_languages(std::span<const Language> languages, Language default_language) {
    std::uint8_t mask = 0;
    for (Language l : languages) {
        auto n = static_cast<unsigned>(l);
        if (n < 8) mask |= static_cast<std::uint8_t>(1u << n);
    }
    g_mask.store(mask, std::memory_order_relaxed);
    g_default.store(static_cast<std::uint8_t>(default_language), std::memory_order_relaxed);
}

std::uint8_t enabled_languages() { return g_mask.load(std::memory_order_relaxed); }

Language default_language() {
    return static_cast<Language>(g_default.load(std::memory_order_relaxed));
}

bool language_enabled(Language lang) {
    auto n = static_cast<unsigned>(lang);
    return n < 8 && (enabled_languages() >> n & 1u);
}

const LanguageIdentifier& default_identifier() {
    static const Cld2Identifier identifier;
    return identifier;
}

Language detect_language(std::string_view text) {
    return detect_language(text, default_identifier());
}

Language detect_language(std::string_view text, const LanguageIdentifier& identifier) {
    std::vector<Language> allow = {Language::En, Language::Es, Language::De, Language::Ru};
    if (language_enabled(Language::Ja) || has_kana(text)) allow.push_back(Language::Ja);
    for (Language l : {Language::Fr, Language::Pt, Language::It})
        if (language_enabled(l)) allow.push_back(l);

    if (auto guess = identifier.identify(text, allow); guess && guess->confidence > 0.9) {
        Language l = guess->language;
        return static_cast<unsigned>(l) < 8 ? l : Language::En;
    }

    if (contains_any(text, {U'ñ', U'Ñ', U'¡', U'¿'})) return Language::Es;
    if (contains_any(text, {U'ä', U'ö', U'Ä', U'Ö', U'ß'})) return Language::De;
    if (language_enabled(Language::Pt) && contains_any(text, {U'ã', U'Ã', U'õ', U'Õ'}))
        return Language::Pt;
    if (language_enabled(Language::Fr) &&
        contains_any(text, {U'ç', U'Ç', U'î', U'ï', U'ë', U'û', U'œ'}))
        return Language::Fr;
    if (language_enabled(Language::It) && contains_any(text, {U'ì', U'ò'})) return Language::It;
    return Language::None;
}

std::string apply_replacements(std::string_view text, std::span<const Pronunciation> rules) {
    struct Rule {
        std::u32string key;
        const std::string* say;
    };
    std::vector<Rule> list;
    for (const auto& r : rules) {
        auto word = trim(r.word);
        if (word.empty()) continue;
        list.push_back({to_u32(to_lower(word)), &r.say});
    }
    if (list.empty()) return std::string(text);
    std::stable_sort(list.begin(), list.end(),
                     [](const Rule& a, const Rule& b) { return a.key.size() > b.key.size(); });

    // Walks the UTF-8 text once, lower-casing characters only where a rule is tried, so memory
    // stays at the input and the output however long the text is.
    constexpr std::size_t kStep = 64 * 1024;  // input bytes between checks of the output's room
    std::string out;
    out.reserve(std::min(text.size(), kStep));
    std::size_t check_at = kStep;
    std::size_t i = 0;
    bool prev_alnum = false;
    while (i < text.size()) {
        if (i >= check_at) {
            reserve_for_rest(out, i, text.size() - i);
            check_at = i + kStep;
        }
        std::size_t next = i;
        char32_t c = next_char(text, next);
        bool matched = false;
        if (!prev_alnum) {
            char32_t first = lower_first(c);
            for (const auto& rule : list) {
                if (rule.key[0] != first) continue;
                std::size_t k = next;
                char32_t last = c;
                bool ok = true;
                for (std::size_t m = 1; m < rule.key.size(); ++m) {
                    if (k >= text.size()) {
                        ok = false;
                        break;
                    }
                    last = next_char(text, k);
                    if (lower_first(last) != rule.key[m]) {
                        ok = false;
                        break;
                    }
                }
                if (!ok) continue;
                if (k < text.size()) {
                    std::size_t q = k;
                    if (is_alphanumeric(next_char(text, q))) continue;
                }
                out += *rule.say;
                prev_alnum = is_alphanumeric(last);
                i = k;
                matched = true;
                break;
            }
        }
        if (matched) continue;
        if (c == 0xFFFD)
            append_utf8(out, c);
        else
            out.append(text.substr(i, next - i));
        prev_alnum = is_alphanumeric(c);
        i = next;
    }
    return out;
}

namespace {

bool ascii_space_byte(char b) {
    return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
}

// The sentences of a text, handed out one at a time as views into it, so that a caller that
// needs only some of them, or only pieces of them, copies nothing. `take` returns false to stop.
class SentenceSplitter {
  public:
    template <class Take>
    static void run(std::string_view text, Take&& take) {
        SentenceSplitter splitter;
        std::size_t start = 0;
        while (start <= text.size() && !splitter.stopped_) {
            std::size_t end = line_end(text, start);
            auto line = trim(text.substr(start, end - start));
            if (!line.empty()) splitter.split_line(line, take);
            start = end + 1;
        }
    }

  private:
    // The first CR or LF at or after `start`, or the end of the text.
    static std::size_t line_end(std::string_view text, std::size_t start) {
        for (std::size_t k = start; k < text.size(); ++k)
            if (text[k] == '\n' || text[k] == '\r') return k;
        return text.size();
    }

    template <class Take>
    void push(std::string_view s, Take& take) {
        if (stopped_) return;
        s = trim(s);
        if (has_alphanumeric(s)) stopped_ = !take(s);
    }

    template <class Take>
    void split_line(std::string_view line, Take& take) {
        std::size_t begin = 0;
        std::size_t i = 0;
        while (i < line.size() && !stopped_) {
            char32_t c = next_char(line, i);
            if (c == U'.' || c == U'!' || c == U'?' || c == U'…') {
                if (i == line.size() || ascii_space_byte(line[i])) {
                    push(line.substr(begin, i - begin), take);
                    begin = i;
                }
            } else if (c == U'。' || c == U'！' || c == U'？') {
                while (i < line.size()) {
                    std::size_t j = i;
                    char32_t b = next_char(line, j);
                    if (b != U'」' && b != U'』' && b != U'）') break;
                    i = j;
                }
                push(line.substr(begin, i - begin), take);
                begin = i;
            }
        }
        push(line.substr(begin), take);
    }

    bool stopped_ = false;
};

}  // namespace

namespace {

// Input bytes between projections of how many items a long text will give.
constexpr std::size_t kItemStep = 64 * 1024;

}  // namespace

std::vector<std::string> split_sentences(std::string_view text) {
    std::vector<std::string> out;
    std::size_t check_at = kItemStep;
    SentenceSplitter::run(text, [&](std::string_view s) {
        const auto done = static_cast<std::size_t>(s.data() + s.size() - text.data());
        if (done >= check_at) {
            reserve_items_for_rest(out, done, text.size() - done);
            check_at = done + kItemStep;
        }
        out.emplace_back(s);
        return true;
    });
    return out;
}

namespace {

// Cuts one sentence into pieces of at most m bytes, handed to `take` as views into it.
template <class Take>
void cut_sentence(std::string_view r, std::size_t m, Take&& take) {
    const std::size_t third = m / 3;
    while (r.size() > m) {
        std::size_t b = floor_char_boundary(r, m);
        // Only stray continuation bytes reach back to the start (m is at least 4, longer than any
        // character); cutting inside them splits no character and keeps the loop moving.
        if (b == 0) b = m;
        std::size_t cut = b;
        // The last clause mark ending at or before b.
        std::size_t mark_end = std::string_view::npos;
        for (std::size_t i = b; i > 0; --i) {
            char ch = r[i - 1];
            if (ch == ',' || ch == ':' || ch == ';') {
                mark_end = i;
                break;
            }
            // "、" is E3 80 81; its last byte ends at i.
            if (i >= 3 && static_cast<unsigned char>(ch) == 0x81 &&
                r.substr(i - 3, 3) == "\xE3\x80\x81") {
                mark_end = i;
                break;
            }
        }
        if (mark_end != std::string_view::npos) {
            if (mark_end > third) cut = mark_end;
        } else {
            std::size_t space = r.substr(0, b).rfind(' ');
            if (space != std::string_view::npos && space > third) cut = space;
        }
        auto head = trim(r.substr(0, cut));
        if (has_alphanumeric(head)) take(head);
        r = trim_start(r.substr(cut));
    }
    auto rest = trim(r);
    if (has_alphanumeric(rest)) take(rest);
}

}  // namespace

std::vector<TextChunk> chunk_text(std::string_view text, std::size_t max) {
    std::vector<TextChunk> chunks;
    // The pieces of the last chunk, joined into its text once no further piece fits.
    std::vector<std::string_view> members;
    std::size_t length = 0;
    auto close_chunk = [&] {
        if (members.empty()) return;
        std::string& joined = chunks.back().text;
        joined.reserve(length);
        for (std::string_view piece : members) {
            if (!joined.empty()) joined += ' ';
            joined += piece;
        }
        members.clear();
    };

    std::size_t cursor = 0;
    std::size_t check_at = kItemStep;
    auto place = [&](std::string_view piece) {
        std::size_t pos = text.find(piece, cursor);
        std::size_t start = pos == std::string_view::npos ? cursor : pos;
        std::size_t end = floor_char_boundary(text, std::min(text.size(), start + piece.size()));
        cursor = end;
        if (!chunks.empty() && length + 1 + piece.size() <= max) {
            members.push_back(piece);
            length += 1 + piece.size();
            chunks.back().end = end;
        } else {
            close_chunk();
            if (end >= check_at) {
                reserve_items_for_rest(chunks, end, text.size() - end);
                check_at = end + kItemStep;
            }
            chunks.push_back({std::string(), start, end});
            members.push_back(piece);
            length = piece.size();
        }
    };
    SentenceSplitter::run(text, [&](std::string_view sentence) {
        cut_sentence(sentence, 2 * max, place);
        return true;
    });
    close_chunk();
    return chunks;
}

std::vector<std::string> chunk_strings(std::string_view text, std::size_t max) {
    std::vector<std::string> out;
    for (auto& c : chunk_text(text, max)) out.push_back(std::move(c.text));
    return out;
}

namespace {

constexpr std::array<std::string_view, 8> kRestOnScreen = {
    "The rest is on screen.",
    "El resto está en pantalla.",
    "Der Rest steht auf dem Bildschirm.",
    "La suite est à l'écran.",
    "O resto está na tela.",
    "Il resto è sullo schermo.",
    "続きは画面に表示されています。",
    "Остальное на экране.",
};

bool only_rule_chars(std::string_view line) {
    return line.find_first_not_of(" *-=_") == std::string_view::npos;
}

std::string_view strip_line_marks(std::string_view line) {
    std::size_t i = line.find_first_not_of("#> ");
    line = i == std::string_view::npos ? std::string_view() : line.substr(i);
    if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '+') && line[1] == ' ')
        return line.substr(2);
    std::size_t d = 0;
    while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
    if (d > 0 && d + 1 < line.size() && line[d] == '.' && line[d + 1] == ' ')
        return line.substr(d + 2);
    return line;
}

// The line step and the joining step in one pass: each kept line is joined as soon as it is
// found. An empty kept line is a paragraph break.
std::string join_speech_lines(std::string_view text) {
    std::string out;
    // Joining adds at most two bytes per line, one of which replaces the line feed.
    const auto line_feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    out.reserve(text.size() + line_feeds + 2);
    auto join = [&](std::string_view line) {
        bool open_end = !out.empty() && out.back() != ' ';
        if (!line.empty()) {
            if (open_end) {
                char last = out.back();
                bool stop = last == '.' || last == '!' || last == '?' || last == ':' || last == ',';
                out += stop ? " " : "; ";
            }
            out += line;
        } else if (open_end) {
            char last = out.back();
            if (last != '!' && last != '.' && last != ':' && last != '?') out += '.';
            out += ' ';
        }
    };
    bool fence = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view raw =
            text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        auto line = trim(raw);
        if (line.starts_with("```") || line.starts_with("~~~")) {
            fence = !fence;
            continue;
        }
        if (fence) continue;
        if (line.empty()) {
            join({});
            continue;
        }
        if (line.starts_with('|') || only_rule_chars(line)) continue;
        join(strip_line_marks(line));
    }
    return out;
}

// The first `byte` at or after a position, remembered so that asking again from a later position
// before that find costs nothing: a text with many "[" and no "]" is searched once, not once per
// "[".
class NextByte {
  public:
    explicit NextByte(char byte) : byte_(byte) {}
    std::size_t find(std::string_view s, std::size_t from) {
        if (!searched_ || from < from_ || (found_ != std::string_view::npos && found_ < from)) {
            found_ = s.find(byte_, from);
            from_ = from;
            searched_ = true;
        }
        return found_;
    }

  private:
    char byte_;
    bool searched_ = false;
    std::size_t from_ = 0;
    std::size_t found_ = std::string_view::npos;
};

// The marks step and the white-space step in one pass over the UTF-8 text. ASCII bytes never
// occur inside a multi-byte character, so finding "]", "(" or ")" by byte finds the character,
// and every position after one is where a walk from the start would be. Invalid bytes become
// U+FFFD.
std::string speakable_marks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool space_pending = false;
    // Writes one character of the input (bytes s[from, to)) with white space collapsed.
    auto put = [&](char32_t c, std::size_t from, std::size_t to) {
        if (is_whitespace(c)) {
            space_pending = true;
            return;
        }
        if (space_pending && !out.empty()) out += ' ';
        space_pending = false;
        if (c == 0xFFFD && to - from == 1)
            append_utf8(out, c);
        else
            out.append(s.substr(from, to - from));
    };
    // Writes words of ASCII letters with single spaces between them.
    auto put_words = [&](std::string_view words) {
        if (space_pending && !out.empty()) out += ' ';
        space_pending = false;
        out += words;
    };

    NextByte close_bracket(']');
    NextByte close_paren(')');
    char32_t prev = 0;  // the character before position i in the input
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        char32_t ch = next_char(s, next);
        if (ch == U'[') {
            std::size_t close = close_bracket.find(s, i + 1);
            if (close != std::string_view::npos && close + 1 < s.size() && s[close + 1] == '(') {
                std::size_t paren = close_paren.find(s, close + 2);
                if (paren != std::string_view::npos) {
                    for (std::size_t k = i + 1; k < close;) {
                        std::size_t from = k;
                        char32_t c = next_char(s, k);
                        put(c, from, k);
                    }
                    prev = U')';
                    i = paren + 1;
                    continue;
                }
            }
        }
        if (ch == U'h' &&
            (s.substr(i).starts_with("http://") || s.substr(i).starts_with("https://"))) {
            while (i < s.size()) {
                std::size_t j = i;
                char32_t c = next_char(s, j);
                if (is_whitespace(c)) break;
                prev = c;
                i = j;
            }
            put_words("a link");
            continue;
        }
        if (ch == U'*' || ch == U'`') {
            prev = ch;
            i = next;
            continue;
        }
        if (ch == U'_') {
            bool keep = false;
            if (i > 0 && next < s.size() && is_alphanumeric(prev)) {
                std::size_t j = next;
                keep = is_alphanumeric(next_char(s, j));
            }
            if (keep) put(ch, i, next);
            prev = ch;
            i = next;
            continue;
        }
        put(ch, i, next);
        prev = ch;
        i = next;
    }
    return out;
}

// The first n characters of s.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) next_char(s, i);
    return s.substr(0, i);
}

}  // namespace

std::string clean_for_speech(std::string_view text, bool truncate, std::size_t limit) {
    return clean_for_speech(text, truncate, limit, default_identifier());
}

std::string clean_for_speech(std::string_view text, bool truncate, std::size_t limit,
                             const LanguageIdentifier& identifier) {
    std::string cleaned = speakable_marks(join_speech_lines(text));
    if (!truncate || char_count(cleaned) <= limit) return cleaned;

    std::string shortened;
    std::size_t taken = 0;
    SentenceSplitter::run(cleaned, [&](std::string_view sentence) {
        std::size_t n = char_count(sentence);
        if (shortened.empty()) {
            shortened = sentence;
            taken = n;
            return true;
        }
        if (taken + n > limit) return false;
        shortened += ' ';
        shortened += sentence;
        taken += 1 + n;
        return true;
    });
    if (char_count(shortened) > 3 * limit / 2) {
        std::string_view head = first_chars(shortened, limit);
        std::size_t space = head.rfind(' ');
        if (space != std::string_view::npos) head = head.substr(0, space);
        shortened = std::string(head) + ".";
    }

    Language lang = detect_language(cleaned, identifier);
    if (lang == Language::None) lang = default_language();
    auto index = static_cast<std::size_t>(lang);
    if (index > 7) index = 0;
    shortened += ' ';
    shortened += kRestOnScreen[index];
    return shortened;
}

}  // namespace quenlo
