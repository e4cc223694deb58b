// The companion's lines for the person at the console, in the interface language the desktop
// program's window shows: the choice in its settings.json, else the one it makes from the user's
// locale. Lines for agents (the MCP answers, the hooks) stay English: no language is set there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quenlo::say {

// The locale variables the choice reads, unset as none.
struct Locale {
    std::optional<std::string> language{};     // LANGUAGE
    std::optional<std::string> lc_all{};       // LC_ALL
    std::optional<std::string> lc_messages{};  // LC_MESSAGES
    std::optional<std::string> lang{};         // LANG
    static Locale from_process();
};

// The interface language code the window shows for the text of a settings.json (none when it is
// missing or unreadable: the defaults) and the locale: "ui_language" when it is one of the eight
// codes, otherwise the locale's language (its first non-empty variable of LANGUAGE's first entry,
// LC_ALL, LC_MESSAGES, LANG): es and de always, the others of the eight only while
// "auto_any_language" is true (its default), any other language en.
std::string window_language(const std::optional<std::string>& settings, const Locale& locale);

// Makes the console's lines speak `code` (one of the eight; any other text is en). Set once, at
// the start of a mode that writes to the console, before any line is made.
void set_console_language(std::string_view code);
// window_language for the settings.json in `data_dir` and the process's locale, made current.
void use_window_language(const std::filesystem::path& data_dir);
std::string_view console_language();

// One of the companion's English texts (a key of its table, "{}" holes kept) in the console
// language; a text the table does not hold comes back as it is.
std::string console_text(std::string_view english);

// The console's plain sentence of a kind that names a cause, or none.
std::optional<std::string> kind_sentence(ErrorKind kind);

// What a failure tells the person at the console about `place`: "Couldn't save {place}: {why}",
// the why being the plain sentence of the failure's kind where it names a cause, otherwise the
// system's words of its innermost message.
std::string couldnt_save(std::string_view place, const Error& why);

}  // namespace quenlo::say
