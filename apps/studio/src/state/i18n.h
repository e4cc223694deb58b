// The translator: the process-wide interface language, the compiled-in translation tables and the
// step that turns an English user text into that language when the text is produced. Also the
// choice of the interface language and the hand-over of the reading languages to the engine.
//
// Call `i18n::error_text` qualified: base/error.h's `error_text` (the display text before
// translation) is found by argument-dependent lookup as well.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "apps/studio/src/state/command_services.h"
#include "base/error.h"
#include "voice-engine/text.h"

namespace quenlo::i18n {

// The interface languages by index; the indexes are those of `Language`.
inline constexpr std::array<std::string_view, 8> kLanguageCodes = {"en", "es", "de", "fr",
                                                                   "pt", "it", "ja", "ru"};

// One row of a translation table: the English text and its translation. Both may hold "{}" holes;
// a translation has as many as its key, and they take the captured values in the key's order.
struct UiText {
    std::string_view key;
    std::string_view text;
};
inline constexpr std::size_t kUiTextCount = 159;
using UiTable = std::array<UiText, kUiTextCount>;

// The English keys in table order (grouped by the area that shows them, not sorted).
extern const std::array<std::string_view, kUiTextCount> UI_TEXT_KEYS;
// The tables of es, de, fr, pt, it, ja, ru: indexed by the language index minus one.
extern const std::array<const UiTable*, 7> UI_TEXTS;

// The product's web domain that two update messages name (a build setting).
std::string_view web_domain();

// `text` in the current interface language, or unchanged when no row matches; never fails.
std::string translate(std::string_view text);
// Whether `text` is one of the user texts of the tables (a key, or a key with its holes filled),
// as opposed to a library's or the system's own wording.
bool is_ui_text(std::string_view text);
// Whether `text` is a user text as `translate` gives it (a key's translation, holes filled).
bool is_translated_ui_text(std::string_view text, const Translate& translate);
// What the user reads of a failure, line by line in the interface language: each message through
// `translate`; where the error's kind names a cause, the kind's plain sentence in place of the
// messages it explains, and above it only our own sentences (the program's notes of what it was
// doing, "can't open /x", say nothing the plain sentence does not). When no line above the cause
// is one of our texts or reads as a sentence, `general` (translated) leads, unless it is empty.
// The kind stays with the error and explains its last line, the plain sentence, so the lines
// come out the same when the result is given again.
Error page_error(const Error& error, const Translate& translate, std::string_view general = {});
// The lines of `page_error` that are our own texts: the system's or a library's words go to the
// log only.
Error user_error(const Error& error, std::string_view general, const Translate& translate);
// `page_error` as a failed result, for the paths that hand a failure on to the page.
inline std::unexpected<Error> page_failure(const Error& error, const Translate& translate) {
    return std::unexpected(page_error(error, translate));
}
// The lines of `user_error` as one text joined with the interface language's punctuation.
std::string user_error_text(const Error& error, std::string_view general,
                            const Translate& translate);
// Every line of `page_error` (without a general sentence), as one text joined with the interface
// language's punctuation.
std::string plain_chain(const Error& error, const Translate& translate);
// Lines as one text in the interface language: a line after a sentence follows it as the next
// sentence, any other after the language's colon ("a: b", "a : b", "a：b").
std::string join_lines(std::span<const std::string> lines);
// A notice's title and text as one sentence after the other: the title's full stop of the
// interface language is added when it has none ("Audiobook ready. Moby Dick", "…しました。本").
std::string join_sentences(std::string_view title, std::string_view text);
// `translate` as the seam the command groups take.
Translate translator();

// Makes the language with exactly this code current and returns its index; any other text
// (also "en") selects en, 0. Meant for the main thread; readers on any thread see the old or the
// new language.
std::uint8_t set_language(std::string_view code);
std::string_view current_language();

// The values of the locale variables, unset as nullopt.
struct LocaleEnv {
    std::optional<std::string_view> language = {};     // LANGUAGE
    std::optional<std::string_view> lc_all = {};       // LC_ALL
    std::optional<std::string_view> lc_messages = {};  // LC_MESSAGES
    std::optional<std::string_view> lang = {};         // LANG
};
// The process's own locale variables.
LocaleEnv process_locale_env();

// The user's interface language as a Windows language identifier: the language part of the first
// non-empty of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES, LANG, by the Windows primary
// language ids, with the default sublanguage. "C", "POSIX" and nothing set count as English; a
// language Windows has no id for gives 0 (neutral).
std::uint16_t ui_language_id(const LocaleEnv& env);

// The primary language ids 0x07..0x19 and the interface language an automatic choice starts from.
inline constexpr std::array<std::string_view, 19> LANGUAGE_IDS = {
    "de", "en", "en", "es", "en", "fr", "en", "en", "en", "it",
    "ja", "en", "en", "en", "en", "pt", "en", "en", "ru"};

// The interface language code to use: `setting` when it is exactly one of the eight codes,
// otherwise chosen from the user's interface language (es and de always, the others only with
// `auto_any_language`, else en).
std::string resolve_language(std::string_view setting, bool auto_any_language,
                             std::uint16_t ui_language_id);
// The same with the interface language of this process's environment.
std::string resolve_language(std::string_view setting, bool auto_any_language);

// What the engine gets from the enabled reading languages: the known codes in their order,
// duplicates kept, then the current interface language; the default language is the interface
// language for fr, pt, it, ja and ru, en for en, es and de.
struct ReadingLanguages {
    std::vector<Language> languages;
    Language default_language = Language::En;
};
ReadingLanguages reading_languages(std::span<const std::string> codes);
// Hands `reading_languages(codes)` to the engine (`set_languages`).
void apply_reading_languages(std::span<const std::string> codes);

// The display texts of the error types the user sees, in their one-line form before translation.
inline std::string display_text(const Error& error) { return error.message(); }  // no causes
inline std::string display_text(std::string message) { return message; }
inline std::string display_text(const std::error_code& error) { return error.message(); }
// Any error type that words itself with `text()`.
template <class E>
requires requires(const E& e) {
    { e.text() } -> std::convertible_to<std::string>;
}
std::string display_text(const E& error) { return error.text(); }

// The error's display text, translated. Takes the error by value; it is released afterwards.
template <class E>
std::string error_text(E error) {
    return translate(display_text(error));
}

}  // namespace quenlo::i18n
