// Launch at login as an XDG autostart entry, app.quenlo.studio.desktop, that starts the program
// with the single argument "--hidden".
//
// Thread-safety: an Autostart is immutable and may be used from any thread. Each write replaces
// the entry atomically, so concurrent calls leave one whole entry (the last one's).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quenlo::platform {

class Autostart {
  public:
    // The entry of this user: `${XDG_CONFIG_HOME:-$HOME/.config}/autostart/`, XDG_CONFIG_HOME
    // counting only when it is absolute. An error when no home folder can be found.
    static Result<Autostart> for_user();
    explicit Autostart(std::filesystem::path entry) : entry_(std::move(entry)) {}

    const std::filesystem::path& entry() const { return entry_; }

    // Writes the entry for the program at `exe`, an absolute UTF-8 path, creating its folder.
    Status enable(const std::filesystem::path& exe) const;
    // Removes the entry; an entry that is not there is no error.
    Status disable() const;
    // The entry exists and is not switched off (Hidden=true, X-GNOME-Autostart-enabled=false).
    bool is_enabled() const;
    // The program the entry starts; none when there is no entry. An entry that cannot be read or
    // whose Exec line cannot be parsed is an error.
    Result<std::optional<std::filesystem::path>> exe() const;

  private:
    std::filesystem::path entry_;
};

// The value of an Exec key that runs `argv`. An argument of anything but letters, digits and
// `-_./+=:,@` is quoted and escaped as desktop entries require: inside double quotes a backslash
// before `"`, `` ` ``, `$` and `\`, `%` doubled, then the escapes of a string value (`\\`, `\n`,
// `\t`, `\r`).
std::string exec_value(const std::vector<std::string>& argv);
// The arguments of an Exec value as written by exec_value or by hand (unquoted words, `%%`); a
// field code other than `%%`, an open quote or a bad escape is an error.
Result<std::vector<std::string>> parse_exec_value(std::string_view value);

}  // namespace quenlo::platform
