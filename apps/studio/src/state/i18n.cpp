#include "apps/studio/src/state/i18n.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "apps/studio/src/state/ui_text_tables.h"

namespace quenlo::i18n {

constinit const std::array<const UiTable*, 7> UI_TEXTS = {&UI_TEXTS_ES, &UI_TEXTS_DE, &UI_TEXTS_FR,
                                                          &UI_TEXTS_PT, &UI_TEXTS_IT, &UI_TEXTS_JA,
                                                          &UI_TEXTS_RU};

namespace {

constexpr std::string_view kHole = "{}";
// Room for the values of any key (the keys have at most three holes); a key with more never
// matches.
constexpr std::size_t kMaxHoles = 8;

// Written by the main thread only, read by every thread without a lock.
std::atomic<std::uint8_t> g_language{0};

using Captures = std::array<std::string_view, kMaxHoles>;

// Matches `text` against a key with holes: each literal part in order, the first occurrence of
// each inner part ending a captured value, the last part ending the text. Returns the number of
// values captured, or none when the text does not fit.
std::optional<std::size_t> match_template(std::string_view key, std::string_view text,
                                          Captures& captures) {
    std::size_t hole = key.find(kHole);
    if (!text.starts_with(key.substr(0, hole))) return std::nullopt;
    std::string_view rest = text.substr(hole);
    std::size_t count = 0;
    std::size_t part_start = hole + kHole.size();
    for (;;) {
        std::size_t next = key.find(kHole, part_start);
        if (next == std::string_view::npos) {
            std::string_view last = key.substr(part_start);
            if (!rest.ends_with(last)) return std::nullopt;
            captures[count++] = rest.substr(0, rest.size() - last.size());
            return count;
        }
        if (count + 1 == kMaxHoles) return std::nullopt;
        std::string_view part = key.substr(part_start, next - part_start);
        std::size_t at = rest.find(part);
        if (at == std::string_view::npos) return std::nullopt;
        captures[count++] = rest.substr(0, at);
        rest = rest.substr(at + part.size());
        part_start = next + kHole.size();
    }
}

std::optional<std::string> lookup(const UiTable& table, std::string_view text, bool values = true);

// The translation's pieces with the captured values between them; a hole with no value left
// stays empty, values left over are dropped. A value that is itself one of the texts (a cause
// worded by us, put into a sentence's hole) is translated too, one level deep.
std::string fill(const UiTable& table, std::string_view translation, const Captures& captures,
                 std::size_t count, bool values) {
    std::string out;
    out.reserve(translation.size() + 32);
    std::size_t used = 0;
    for (;;) {
        std::size_t hole = translation.find(kHole);
        out.append(translation.substr(0, hole));
        if (hole == std::string_view::npos) return out;
        if (used < count) {
            std::string_view value = captures[used++];
            // One word may be a name of the user's ("Documents"): only phrases are looked up.
            const bool phrase = values && value.find(' ') != std::string_view::npos;
            auto inner = phrase ? lookup(table, value, false) : std::nullopt;
            out.append(inner ? std::string_view(*inner) : value);
        }
        translation = translation.substr(hole + kHole.size());
    }
}

// The exact pass, then the template pass; none when no row matches. `values`: whether the
// values of a template row are looked up as well.
std::optional<std::string> lookup(const UiTable& table, std::string_view text, bool values) {
    for (const UiText& row : table) {
        if (row.key == text) return std::string(row.text);
    }
    Captures captures;
    for (const UiText& row : table) {
        if (row.key.find(kHole) == std::string_view::npos) continue;
        if (auto count = match_template(row.key, text, captures))
            return fill(table, row.text, captures, *count, values);
    }
    return std::nullopt;
}

// The plain sentence of a kind, in English (a key of the tables).
std::string_view kind_sentence(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::missing:
            return "The file or folder isn't there.";
        case ErrorKind::no_permission:
            return "You don't have permission to use that file or folder.";
        case ErrorKind::read_only:
            return "That disk or folder is read-only.";
        case ErrorKind::disk_full:
            return "The disk is full.";
        case ErrorKind::not_regular:
            return "That is a folder or a device, not a file.";
        case ErrorKind::damaged_archive:
            return "The file is damaged or isn't the kind of file its name says.";
        case ErrorKind::no_program:
            return "The program needed for this isn't installed.";
        case ErrorKind::not_audio:
            return "The file is damaged or isn't an audio file Tallowby can read.";
        case ErrorKind::none:
        default:  // the kinds that name no cause have no sentence
            break;
    }
    return {};
}

std::uint8_t language_index(std::string_view code) {
    for (std::uint8_t i = 1; i < kLanguageCodes.size(); ++i) {
        if (kLanguageCodes[i] == code) return i;
    }
    return 0;
}

// The Windows primary language identifiers of the ISO 639-1 codes a locale names.
struct PrimaryId {
    std::string_view code;
    std::uint16_t id;
};
constexpr PrimaryId kPrimaryIds[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06},
    {"de", 0x07}, {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C},
    {"he", 0x0D}, {"hu", 0x0E}, {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12},
    {"nl", 0x13}, {"no", 0x14}, {"nb", 0x14}, {"nn", 0x14}, {"pl", 0x15}, {"pt", 0x16},
    {"rm", 0x17}, {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1A}, {"bs", 0x1A}, {"sr", 0x1A},
    {"sk", 0x1B}, {"sq", 0x1C}, {"sv", 0x1D}, {"th", 0x1E}, {"tr", 0x1F}, {"ur", 0x20},
    {"id", 0x21}, {"uk", 0x22}, {"be", 0x23}, {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26},
    {"lt", 0x27}, {"tg", 0x28}, {"fa", 0x29}, {"vi", 0x2A}, {"hy", 0x2B}, {"az", 0x2C},
    {"eu", 0x2D}, {"mk", 0x2F}, {"af", 0x36}, {"ka", 0x37}, {"fo", 0x38}, {"hi", 0x39},
    {"mt", 0x3A}, {"ga", 0x3C}, {"ms", 0x3E}, {"kk", 0x3F}, {"sw", 0x41}, {"uz", 0x43},
    {"bn", 0x45}, {"pa", 0x46}, {"gu", 0x47}, {"ta", 0x49}, {"te", 0x4A}, {"kn", 0x4B},
    {"ml", 0x4C}, {"mr", 0x4E}, {"mn", 0x50}, {"cy", 0x52}, {"gl", 0x56},
};
constexpr std::uint16_t kEnglish = 0x09;
// SUBLANG_DEFAULT in bits 10..15; only the primary id is ever read back.
constexpr std::uint16_t kDefaultSublanguage = 0x01 << 10;

std::optional<std::string_view> non_empty(std::optional<std::string_view> value) {
    if (value && value->empty()) return std::nullopt;
    return value;
}

// A locale name's language: what comes before its territory, codeset or modifier.
std::string language_part(std::string_view locale) {
    std::string part(locale.substr(0, locale.find_first_of("_.@-")));
    std::ranges::transform(part, part.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return part;
}

std::optional<std::string_view> getenv_view(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

std::string_view web_domain() { return QUENLO_WEB_DOMAIN; }

std::string translate(std::string_view text) {
    std::uint8_t language = g_language.load(std::memory_order_relaxed);
    if (language == 0) return std::string(text);
    const UiTable& table = *UI_TEXTS[language - 1];
    if (auto found = lookup(table, text)) return std::move(*found);

    std::size_t colon = text.find(": ");
    if (colon == std::string_view::npos) return std::string(text);
    std::string_view prefix = text.substr(0, colon);
    auto translated = lookup(table, prefix);
    if (!translated || *translated == prefix) return std::string(text);
    translated->append(text.substr(colon));
    return std::move(*translated);
}

bool is_ui_text(std::string_view text) {
    Captures captures;
    for (std::string_view key : UI_TEXT_KEYS) {
        if (key == text) return true;
        if (key.find(kHole) != std::string_view::npos && match_template(key, text, captures))
            return true;
    }
    return false;
}

bool is_translated_ui_text(std::string_view text, const Translate& translate) {
    Captures captures;
    for (std::string_view key : UI_TEXT_KEYS) {
        const std::string shown = translate(key);
        if (shown == text) return true;
        if (shown.find(kHole) != std::string::npos && match_template(shown, text, captures))
            return true;
    }
    return false;
}

namespace {

// One line of what the user reads of a failure, and whether it is one of our own texts.
struct Line {
    std::string text;
    bool ours;
};

// A message as the user reads it: one of our texts translated, or as it is when a lower layer
// handed it over translated already; the system's and the libraries' words as they are.
Line user_line(const std::string& message, const Translate& translate) {
    if (is_ui_text(message)) return {translate(message), true};
    return {message, is_translated_ui_text(message, translate)};
}

// Whether `text` ends as a sentence does, with a full stop, question or exclamation mark or an
// ellipsis of either script.
bool ends_sentence(std::string_view text) {
    for (std::string_view end : {".", "!", "?", "\u2026", "\u3002", "\uff01", "\uff1f"})
        if (text.ends_with(end)) return true;
    return false;
}

// The lines of `error` as the user reads them, led by `general` when no line is ours. With
// `sentences_lead`, a line that reads as a sentence (an English one of ours no table holds yet)
// leads as well as one of ours does.
std::vector<Line> user_lines(const Error& error, const Translate& translate,
                             std::string_view general, bool sentences_lead = false) {
    const auto& messages = error.messages();
    const std::size_t covered = std::min(error.kind_covers(), messages.size());
    std::vector<Line> lines;
    for (std::size_t i = 0; i + covered < messages.size(); ++i) {
        Line line = user_line(messages[i], translate);
        if (covered > 0 && !line.ours) continue;
        lines.push_back(std::move(line));
    }
    const bool lead = std::ranges::any_of(lines, [&](const Line& line) {
        return line.ours || (sentences_lead && ends_sentence(line.text));
    });
    if (!lead && !general.empty()) lines.insert(lines.begin(), Line{translate(general), true});
    if (covered > 0) lines.push_back({translate(kind_sentence(error.kind())), true});
    return lines;
}

// The punctuation that joins the lines of a text in one interface language.
struct Punctuation {
    std::string_view colon;       // before a line that follows a phrase
    std::string_view full_stop;   // ends a title that has no full stop of its own
    std::string_view after_stop;  // before a line that follows a sentence
};

Punctuation punctuation() {
    const std::string_view lang = current_language();
    if (lang == "fr") return {" : ", ".", " "};
    if (lang == "ja") return {"\uff1a", "\u3002", ""};
    return {": ", ".", " "};
}

// The error of `lines`, outermost first, with the kind of `error`. The kind is given to the
// innermost line alone, which is the plain sentence when the kind names a cause; a kind that
// names a cause but explained no message is dropped, as it would take a line of ours for its own.
Error error_of(std::vector<Line> lines, const Error& error) {
    ErrorKind kind = error.kind();
    if (names_a_cause(kind) && std::min(error.kind_covers(), error.messages().size()) == 0)
        kind = ErrorKind::none;
    if (lines.empty()) return Error().with_kind(kind);
    Error out(std::move(lines.back().text));
    out.with_kind(kind);
    for (std::size_t i = lines.size() - 1; i-- > 0;) out.context(std::move(lines[i].text));
    return out;
}

}  // namespace

Error page_error(const Error& error, const Translate& translate, std::string_view general) {
    return error_of(user_lines(error, translate, general, true), error);
}

Error user_error(const Error& error, std::string_view general, const Translate& translate) {
    std::vector<Line> lines = user_lines(error, translate, general);
    std::erase_if(lines, [](const Line& line) { return !line.ours; });
    return error_of(std::move(lines), error);
}

std::string user_error_text(const Error& error, std::string_view general,
                            const Translate& translate) {
    return join_lines(user_error(error, general, translate).messages());
}

std::string plain_chain(const Error& error, const Translate& translate) {
    std::vector<std::string> shown;
    for (Line& line : user_lines(error, translate, {})) shown.push_back(std::move(line.text));
    return join_lines(shown);
}

std::string join_lines(std::span<const std::string> lines) {
    const Punctuation marks = punctuation();
    std::string out;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        if (!out.empty()) out += ends_sentence(out) ? marks.after_stop : marks.colon;
        out += line;
    }
    return out;
}

std::string join_sentences(std::string_view title, std::string_view text) {
    const Punctuation marks = punctuation();
    std::string out(title);
    if (text.empty()) return out;
    if (out.empty()) return std::string(text);
    if (!ends_sentence(out)) out += marks.full_stop;
    out += marks.after_stop;
    out += text;
    return out;
}

Translate translator() {
    return [](std::string_view text) { return translate(text); };
}

std::uint8_t set_language(std::string_view code) {
    std::uint8_t index = language_index(code);
    g_language.store(index, std::memory_order_relaxed);
    return index;
}

std::string_view current_language() {
    return kLanguageCodes[g_language.load(std::memory_order_relaxed)];
}

LocaleEnv process_locale_env() {
    return {getenv_view("LANGUAGE"), getenv_view("LC_ALL"), getenv_view("LC_MESSAGES"),
            getenv_view("LANG")};
}

std::uint16_t ui_language_id(const LocaleEnv& env) {
    std::optional<std::string_view> locale;
    if (auto language = non_empty(env.language)) {
        // A priority list, "fr:de:en"; its first entry decides.
        locale = non_empty(language->substr(0, language->find(':')));
    }
    if (!locale) locale = non_empty(env.lc_all);
    if (!locale) locale = non_empty(env.lc_messages);
    if (!locale) locale = non_empty(env.lang);
    if (!locale) return kEnglish | kDefaultSublanguage;

    std::string code = language_part(*locale);
    if (code == "c" || code == "posix") return kEnglish | kDefaultSublanguage;
    for (const PrimaryId& entry : kPrimaryIds) {
        if (entry.code == code) return entry.id | kDefaultSublanguage;
    }
    return 0;
}

std::string resolve_language(std::string_view setting, bool auto_any_language,
                             std::uint16_t ui_language_id) {
    if (std::ranges::find(kLanguageCodes, setting) != kLanguageCodes.end())
        return std::string(setting);
    std::uint16_t primary = ui_language_id & 0x3FF;
    std::string_view candidate =
        primary >= 0x07 && primary <= 0x19 ? LANGUAGE_IDS[primary - 0x07] : "en";
    if (candidate == "es" || candidate == "de" || auto_any_language) return std::string(candidate);
    return "en";
}

std::string resolve_language(std::string_view setting, bool auto_any_language) {
    return resolve_language(setting, auto_any_language, ui_language_id(process_locale_env()));
}

ReadingLanguages reading_languages(std::span<const std::string> codes) {
    Language ui = lang_from_code(current_language());
    if (ui == Language::None) ui = Language::En;
    ReadingLanguages out;
    for (const std::string& code : codes) {
        if (Language lang = lang_from_code(code); lang != Language::None)
            out.languages.push_back(lang);
    }
    out.languages.push_back(ui);
    bool own_default = ui == Language::Fr || ui == Language::Pt || ui == Language::It ||
                       ui == Language::Ja || ui == Language::Ru;
    out.default_language = own_default ? ui : Language::En;
    return out;
}

void apply_reading_languages(std::span<const std::string> codes) {
    ReadingLanguages chosen = reading_languages(codes);
    set_languages(chosen.languages, chosen.default_language);
}

}  // namespace quenlo::i18n
