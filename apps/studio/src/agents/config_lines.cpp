// The line editors' shared pieces (see config_lines.h), and the checks toml++ and yaml-cpp make
// of a file.
#include "apps/studio/src/agents/config_lines.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <istream>
#include <mutex>
#include <streambuf>

#include "apps/studio/src/agents/connect.h"
#include "base/utf.h"

namespace quenlo {

namespace fs = std::filesystem;

namespace {

// Follows yaml-cpp's parse events without building its node tree. A map's first scalar key of a
// name is the one a Node lookup finds; anchors and aliases make the caller fall back to the tree.
class HermesEvents : public YAML::EventHandler {
  public:
    // Set by an anchor or alias anywhere in the document; check_yaml then ignores the three flags
    // below and asks the node tree.
    bool anchors = false;
    bool command = false, pre_approval = false, human_input = false;

  private:
    // Where a node stands on the paths being looked for. A node gets a role only when its parent
    // has the role before it on the path, so a "command" key elsewhere in the file stays other.
    enum class Role { other, root, servers, quenlo, hooks, command, pre_approval, human_input };
    // One open map or sequence. For a map, want_key tells whether the next node to start is a key
    // or the value of the key just read.
    struct Frame {
        bool map = false;
        bool want_key = true;
        Role role = Role::other;
        std::optional<std::string> key;  // the scalar key of the pair being read
        unsigned seen = 0;               // the names of interest already met as keys
    };

    // The role of a node starting now, from the frame around it.
    Role start(YAML::anchor_t anchor, const std::string* scalar) {
        if (anchor != YAML::NullAnchor) anchors = true;
        // With no frame open, the node is the document's top one.
        if (frames_.empty()) return Role::root;
        Frame& parent = frames_.back();
        // The items of a sequence have no role, so the names looked for don't match inside a list.
        if (!parent.map) return Role::other;
        // A map, sequence, null or alias used as a key leaves no name, and its value then gets no
        // role.
        if (parent.want_key) {
            parent.key = scalar ? std::optional<std::string>(*scalar) : std::nullopt;
            return Role::other;
        }
        if (!parent.key) return Role::other;
        struct Step {
            Role from;
            std::string_view name;
            Role to;
        };
        static constexpr Step kSteps[] = {
            {Role::root, "mcp_servers", Role::servers},
            {Role::root, "hooks", Role::hooks},
            {Role::servers, "quenlo", Role::quenlo},
            {Role::quenlo, "command", Role::command},
            {Role::hooks, "pre_approval_request", Role::pre_approval},
            {Role::hooks, "on_human_input_request", Role::human_input},
        };
        for (const Step& step : kSteps) {
            if (step.from != parent.role || step.name != *parent.key) continue;
            // The bit is the role's position in the enum: hooks is 4, so its bit is 16. A second
            // "hooks" key in the same map finds that bit set and its value becomes other, which
            // keeps the first one's answer.
            const unsigned bit = 1u << static_cast<unsigned>(step.to);
            if (parent.seen & bit) return Role::other;
            parent.seen |= bit;
            return step.to;
        }
        return Role::other;
    }

    // A node has ended: the map around it moves between key and value.
    void done() {
        // A scalar ends as soon as it starts, while a collection ends at its close event. Each
        // must flip the enclosing map exactly once, or keys and values would be mistaken for each
        // other from there on.
        if (!frames_.empty() && frames_.back().map)
            frames_.back().want_key = !frames_.back().want_key;
    }

    // The two hook lists count only as sequences; a map in their place opens with the same role
    // but sets no flag.
    void open(bool map, Role role) {
        frames_.push_back(Frame{map, true, role, std::nullopt, 0});
        if (!map && role == Role::pre_approval) pre_approval = true;
        if (!map && role == Role::human_input) human_input = true;
    }

    void close() {
        // The collection's own frame goes first, so that done() flips the map around it and not
        // the one just closed.
        frames_.pop_back();
        done();
    }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
        start(anchor, nullptr);
        done();
    }
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
        anchors = true;
        // An alias stands for a whole node, so it has to take its turn as key or value like the
        // others.
        start(YAML::NullAnchor, nullptr);
        done();
    }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  const std::string& value) override {
        // A command that is null, a map or a sequence arrives through another event and leaves the
        // flag unset.
        if (start(anchor, &value) == Role::command) command = true;
        done();
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(false, start(anchor, nullptr));
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(true, start(anchor, nullptr));
    }
    void OnMapEnd() override { close(); }

    std::vector<Frame> frames_;
};

// The text as an input stream, without a copy.
struct TextBuffer : std::streambuf {
    explicit TextBuffer(const std::string& text) {
        // setg wants a mutable pointer, but this buffer is only read from. The text must outlive
        // the buffer, and reading ends at its last byte because nothing refills the area.
        char* p = const_cast<char*>(text.data());
        setg(p, p, p + text.size());
    }
};

// yaml-cpp is slow (about 5 MB/s): a disconnect that restores the text a connect started from
// would parse the same bytes again, so the last few texts it accepted are remembered.
class YamlMemo {
  public:
    // Compares whole texts, so an answer can't come from a different file content. The path plays
    // no part, as the facts depend on the text alone.
    std::optional<YamlFacts> find(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const auto& [known, facts] : recent_)
            if (known == text) return facts;
        return std::nullopt;
    }
    void keep(const std::string& text, YamlFacts facts) {
        // A text above 1 MiB (1 << 20 = 1,048,576 bytes) isn't kept, so the memo holds at most two
        // texts of that size.
        if (text.size() > kLargest) return;
        std::lock_guard lock(mutex_);
        // The front entry is the one added first; a hit in find doesn't move an entry back.
        if (recent_.size() == kKept) recent_.erase(recent_.begin());
        recent_.emplace_back(text, facts);
    }

  private:
    static constexpr std::size_t kKept = 2;
    static constexpr std::size_t kLargest = 1u << 20;
    std::mutex mutex_;
    std::vector<std::pair<std::string, YamlFacts>> recent_;
};

YamlMemo& yaml_memo() {
    // Made on first use and shared by all callers; the language makes this first construction
    // thread-safe, and the mutex inside guards the rest.
    static YamlMemo memo;
    return memo;
}

bool unicode_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// The character of a TOML basic-string escape other than \u and \U.
std::optional<char> toml_escape(char32_t c) {
    switch (c) {
        case 'b':
            return '\b';
        case 't':
            return '\t';
        case 'n':
            return '\n';
        case 'f':
            return '\f';
        case 'r':
            return '\r';
        case 'e':
            return '\x1b';
        case '"':
            return '"';
        case '\\':
            return '\\';
        default:
            return std::nullopt;
    }
}

}  // namespace

// "a\r\nb" gives the texts "a" and "b" with the ends "\r\n" and "". A final break doesn't add an
// empty line after it, and an empty text gives no lines. A "\r" without "\n" after it stays in the
// line's text.
EndedLines split_ended(std::string_view s) {
    EndedLines lines;
    std::size_t start = 0;
    while (start < s.size()) {
        const std::size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push(std::string(s.substr(start)), "");
            break;
        }
        // The test against start keeps nl - 1 from going below zero when the text begins with a
        // line break.
        const bool cr = nl > start && s[nl - 1] == '\r';
        lines.push(std::string(s.substr(start, nl - start - (cr ? 1 : 0))), cr ? "\r\n" : "\n");
        start = nl + 1;
    }
    return lines;
}

std::string join_ended(const EndedLines& lines, bool bom) {
    // The mark is no part of the lines, so splitting a text without one and joining it with bom
    // false gives the same bytes back.
    std::string out = bom ? "\xef\xbb\xbf" : "";
    for (std::size_t i = 0; i < lines.size(); ++i) out += lines.text[i] + lines.end[i];
    return out;
}

Result<toml::table> parse_toml(std::string_view text, const fs::path& path) {
    try {
        // toml++ reports a refusal by throwing; it is turned into a Result here, so callers need
        // no try block of their own.
        return toml::parse(text, path.string());
    } catch (const toml::parse_error& e) {
        return fail(fmt::format("{} isn't valid TOML ({} at line {})", path.string(),
                                e.description(), e.source().begin.line));
    }
}

Result<YamlFacts> check_yaml(const std::string& text, const fs::path& path) {
    // Only accepted texts are remembered. A refused one is parsed again each time, which also lets
    // its error name the path of this call.
    if (auto known = yaml_memo().find(text)) return *known;
    YamlFacts facts;
    try {
        TextBuffer buffer(text);
        std::istream in(&buffer);
        YAML::Parser parser(in);
        HermesEvents events;
        // Reads one document. A text with none in it, such as an empty one, sends no node events,
        // so the flags stay false and the file is accepted as not ours.
        parser.HandleNextDocument(events);
        if (!events.anchors) {
            facts.ours = events.command && events.pre_approval && events.human_input;
        } else {
            // Aliases share nodes: the tree answers.
            const YAML::Node root = YAML::Load(text);
            // Looking up a name that isn't there, or below a node of the wrong kind, can throw
            // although the YAML is valid. The inner catch makes that a plain "not ours" and keeps
            // it from the outer one, which would call the file invalid.
            try {
                facts.ours = root["mcp_servers"]["quenlo"]["command"].IsScalar() &&
                             root["hooks"]["pre_approval_request"].IsSequence() &&
                             root["hooks"]["on_human_input_request"].IsSequence();
            } catch (const YAML::Exception&) {
                facts.ours = false;
            }
        }
    } catch (const YAML::Exception& e) {
        // yaml-cpp counts lines from zero, hence the one added.
        return fail(fmt::format("{} isn't valid YAML ({} at line {})", path.string(), e.msg,
                                e.mark.line + 1));
    }
    yaml_memo().keep(text, facts);
    return facts;
}

std::string_view trim_unicode_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // next_char moves j past one whole character, and i follows only when that was white
        // space, so the cut never falls inside a multi-byte character.
        std::size_t j = i;
        if (!unicode_space(next_char(s, j))) break;
        i = j;
    }
    return s.substr(i);
}

std::string_view trim_ascii_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

void drop_trailing_blank_lines(std::vector<std::string>& lines) {
    while (!lines.empty() && trim_ascii_start(lines.back()).empty()) lines.pop_back();
}

// Like split_ended, but the kind of each break is lost: "a\r\nb" and "a\nb\n" both give "a" and
// "b". Use it where the breaks don't have to come back as they were.
std::vector<std::string> split_config_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::size_t cut = end;
        if (nl != std::string_view::npos && cut > start && text[cut - 1] == '\r') --cut;
        lines.emplace_back(text.substr(start, cut - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// Ends each line with "\n", the last one too, so a text without a final break gains one.
std::string join_config_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

// Reads a one-value array of quoted strings and gives their contents. An empty array is an empty
// list; nullopt means the text isn't such an array, for example because it holds a number, a
// comment or a nested array.
std::optional<std::vector<std::string>> parse_toml_string_array(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.front() != '[') return std::nullopt;
    std::string_view rest = trim_end(text.substr(1));
    // The closing bracket is looked for after the first character is taken off, so a lone "[" is
    // refused.
    if (rest.empty() || rest.back() != ']') return std::nullopt;
    const std::string_view body = rest.substr(0, rest.size() - 1);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < body.size()) {
        std::size_t j = i;
        const char32_t c = next_char(body, j);
        // White space and commas are both skipped between strings, so a trailing comma adds no
        // word.
        if (unicode_space(c) || c == ',') {
            i = j;
            continue;
        }
        // A literal string has no escapes: a backslash in it is kept, and the next single quote
        // ends it.
        if (c == '\'') {
            auto close = body.find('\'', j);
            if (close == std::string_view::npos) return std::nullopt;
            words.emplace_back(body.substr(j, close - j));
            i = close + 1;
            continue;
        }
        if (c != '"') return std::nullopt;
        std::string word;
        bool closed = false;
        while (j < body.size()) {
            const char32_t d = next_char(body, j);
            if (d == '"') {
                closed = true;
                break;
            }
            if (d != '\\') {
                append_utf8(word, d);
                continue;
            }
            if (j >= body.size()) return std::nullopt;
            const char32_t e = next_char(body, j);
            if (e == 'u' || e == 'U') {
                std::string_view hex = body.substr(j, e == 'u' ? 4 : 8);
                j += hex.size();
                if (!hex.empty() && hex[0] == '+') hex.remove_prefix(1);
                if (hex.empty()) return std::nullopt;
                std::uint32_t v = 0;
                for (char h : hex) {
                    int d2 = (h >= '0' && h <= '9')   ? h - '0'
                             : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                             : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                      : -1;
                    if (d2 < 0) return std::nullopt;
                    v = v * 16 + std::uint32_t(d2);
                }
                // Surrogates and values above 0x10ffff aren't characters and have no UTF-8 form.
                // Eight hex digits fill 32 bits at most, so v can't have wrapped before this test.
                if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return std::nullopt;
                append_utf8(word, char32_t(v));
            } else if (auto plain = toml_escape(e)) {
                word += *plain;
            } else {
                // An escape this reader does not know: refused, never read as its bare letter.
                return std::nullopt;
            }
        }
        // The body ran out before the closing quote.
        if (!closed) return std::nullopt;
        words.push_back(std::move(word));
        i = j;
    }
    return words;
}

// The words a and b give ["a", "b"] on one line, and no words give [].
std::string toml_string_array(const std::vector<std::string>& words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ", ";
        out += toml_quote(words[i]);
    }
    return out + "]";
}

}  // namespace quenlo
