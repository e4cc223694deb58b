#include "voice-engine/text.h"

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "voice-engine/utf.h"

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
        case CLD2::ENGLISH: return Language::En;
        case CLD2::SPANISH: return Language::Es;
        case CLD2::GERMAN: return Language::De;
        case CLD2::FRENCH: return Language::Fr;
        case CLD2::PORTUGUESE: return Language::Pt;
        case CLD2::ITALIAN: return Language::It;
        case CLD2::JAPANESE: return Language::Ja;
        case CLD2::RUSSIAN: return Language::Ru;
        default: return Language::None;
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
        CLD2::Language lang3[3];
        int percent3[3];
        double score3[3];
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
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    bool prev_alnum = false;
    while (i < text.size()) {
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

void push_sentence(std::vector<std::string>& out, std::string_view s) {
    s = trim(s);
    if (has_alphanumeric(s)) out.emplace_back(s);
}

void split_line(std::string_view line, std::vector<std::string>& out) {
    std::size_t begin = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        char32_t c = next_char(line, i);
        if (c == U'.' || c == U'!' || c == U'?' || c == U'…') {
            if (i == line.size() || ascii_space_byte(line[i])) {
                push_sentence(out, line.substr(begin, i - begin));
                begin = i;
            }
        } else if (c == U'。' || c == U'！' || c == U'？') {
            while (i < line.size()) {
                std::size_t j = i;
                char32_t b = next_char(line, j);
                if (b != U'」' && b != U'』' && b != U'）') break;
                i = j;
            }
            push_sentence(out, line.substr(begin, i - begin));
            begin = i;
        }
    }
    push_sentence(out, line.substr(begin));
}

}  // namespace

std::vector<std::string> split_sentences(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        auto line = trim(text.substr(start, end - start));
        if (!line.empty()) split_line(line, out);
        start = end + 1;
    }
    return out;
}

namespace {

// Cuts one sentence into pieces of at most m bytes.
void cut_sentence(std::string_view r, std::size_t m, std::vector<std::string>& pieces) {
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
        if (has_alphanumeric(head)) pieces.emplace_back(head);
        r = trim_start(r.substr(cut));
    }
    auto rest = trim(r);
    if (has_alphanumeric(rest)) pieces.emplace_back(rest);
}

}  // namespace

std::vector<TextChunk> chunk_text(std::string_view text, std::size_t max) {
    std::vector<std::string> pieces;
    for (const auto& sentence : split_sentences(text)) cut_sentence(sentence, 2 * max, pieces);

    std::vector<TextChunk> chunks;
    std::size_t cursor = 0;
    for (auto& piece : pieces) {
        std::size_t pos = text.find(piece, cursor);
        std::size_t start = pos == std::string_view::npos ? cursor : pos;
        std::size_t end = floor_char_boundary(text, std::min(text.size(), start + piece.size()));
        cursor = end;
        if (!chunks.empty() && chunks.back().text.size() + 1 + piece.size() <= max) {
            chunks.back().text += ' ';
            chunks.back().text += piece;
            chunks.back().end = end;
        } else {
            chunks.push_back({std::move(piece), start, end});
        }
    }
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

std::string strip_line_marks(std::string_view line) {
    std::size_t i = line.find_first_not_of("#> ");
    line = i == std::string_view::npos ? std::string_view() : line.substr(i);
    if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '+') && line[1] == ' ')
        return std::string(line.substr(2));
    std::size_t d = 0;
    while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
    if (d > 0 && d + 1 < line.size() && line[d] == '.' && line[d + 1] == ' ')
        return std::string(line.substr(d + 2));
    return std::string(line);
}

// Lines as kept by the line step; an empty string is a paragraph break.
std::vector<std::string> speech_lines(std::string_view text) {
    std::vector<std::string> kept;
    bool fence = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view raw = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        auto line = trim(raw);
        if (line.starts_with("```") || line.starts_with("~~~")) {
            fence = !fence;
            continue;
        }
        if (fence) continue;
        if (line.empty()) {
            kept.emplace_back();
            continue;
        }
        if (line.starts_with('|') || only_rule_chars(line)) continue;
        kept.push_back(strip_line_marks(line));
    }
    return kept;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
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
    }
    return out;
}

bool starts_with_at(const std::u32string& s, std::size_t i, std::u32string_view p) {
    return s.size() - i >= p.size() && std::u32string_view(s).substr(i, p.size()) == p;
}

std::string replace_marks(std::string_view joined) {
    std::u32string c = to_u32(joined);
    std::string out;
    out.reserve(joined.size());
    std::size_t i = 0;
    while (i < c.size()) {
        char32_t ch = c[i];
        if (ch == U'[') {
            std::size_t close = c.find(U']', i + 1);
            if (close != std::u32string::npos && close + 1 < c.size() && c[close + 1] == U'(') {
                std::size_t paren = c.find(U')', close + 2);
                if (paren != std::u32string::npos) {
                    for (std::size_t k = i + 1; k < close; ++k) append_utf8(out, c[k]);
                    i = paren + 1;
                    continue;
                }
            }
        }
        if (ch == U'h' && (starts_with_at(c, i, U"http://") || starts_with_at(c, i, U"https://"))) {
            while (i < c.size() && !is_whitespace(c[i])) ++i;
            out += "a link";
            continue;
        }
        if (ch == U'*' || ch == U'`') {
            ++i;
            continue;
        }
        if (ch == U'_') {
            bool keep = i > 0 && i + 1 < c.size() && is_alphanumeric(c[i - 1]) &&
                        is_alphanumeric(c[i + 1]);
            if (keep) out += '_';
            ++i;
            continue;
        }
        append_utf8(out, ch);
        ++i;
    }
    return out;
}

std::string collapse_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending = false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t c = next_char(s, i);
        if (is_whitespace(c)) {
            pending = true;
            continue;
        }
        if (pending && !out.empty()) out += ' ';
        pending = false;
        out.append(s.substr(start, i - start));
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
    std::string cleaned = collapse_whitespace(replace_marks(join_lines(speech_lines(text))));
    if (!truncate || char_count(cleaned) <= limit) return cleaned;

    auto sentences = split_sentences(cleaned);
    std::string shortened;
    std::size_t taken = 0;
    for (std::size_t k = 0; k < sentences.size(); ++k) {
        std::size_t n = char_count(sentences[k]);
        if (k == 0) {
            shortened = sentences[0];
            taken = n;
            continue;
        }
        if (taken + n > limit) break;
        shortened += ' ';
        shortened += sentences[k];
        taken += 1 + n;
    }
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
