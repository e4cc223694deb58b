// TOML and YAML configuration files edited as lines. The line editors keep each line's own break
// so that an edit which only drops or rewrites lines gives every other byte back as it was; toml++
// and yaml-cpp check a file before and after its edit, so a file the line editors do not
// understand is never written.
#pragma once

#include <toml++/toml.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/utf.h"

namespace quenlo {

// A file's lines, each with the line break it ended with ("\n", "\r\n" or none).
struct EndedLines {
    std::vector<std::string> text;
    std::vector<std::string> end;
    void push(std::string t, std::string e) {
        text.push_back(std::move(t));
        end.push_back(std::move(e));
    }
    void pop() {
        text.pop_back();
        end.pop_back();
    }
    void erase(std::size_t from, std::size_t to) {
        text.erase(text.begin() + std::ptrdiff_t(from), text.begin() + std::ptrdiff_t(to));
        end.erase(end.begin() + std::ptrdiff_t(from), end.begin() + std::ptrdiff_t(to));
    }
    std::size_t size() const { return text.size(); }
    bool blank() const {
        return std::all_of(text.begin(), text.end(),
                           [](const std::string& t) { return trim(t).empty(); });
    }
};

EndedLines split_ended(std::string_view s);
// The lines with their own breaks, after a UTF-8 byte-order mark when `bom`.
std::string join_ended(const EndedLines& lines, bool bom);

// The text as toml++ reads it; a text it refuses is "<path> isn't valid TOML (<reason> at line
// <n>)".
Result<toml::table> parse_toml(std::string_view text, const std::filesystem::path& path);

// What the Hermes check needs of a config.yaml that yaml-cpp accepts: whether its first document
// holds mcp_servers.quenlo.command as a scalar and hooks.pre_approval_request and
// hooks.on_human_input_request as sequences, found the way a YAML::Node lookup finds them.
struct YamlFacts {
    bool ours = false;
};

// Whether yaml-cpp accepts the first document of the text (YAML::Load's reading), and what it
// holds; a text it refuses is the error naming the file.
Result<YamlFacts> check_yaml(const std::string& text, const std::filesystem::path& path);

// Without the Unicode white space at the start.
std::string_view trim_unicode_start(std::string_view s);
// Without the blanks and tabs at the start.
std::string_view trim_ascii_start(std::string_view s);
// Drops the last lines that hold only blanks and tabs, the white space of TOML and YAML; another
// space character (a no-break space, a form feed) is text to their readers.
void drop_trailing_blank_lines(std::vector<std::string>& lines);

}  // namespace quenlo
