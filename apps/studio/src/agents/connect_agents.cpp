// The five agents' installers, removers and link readers (module connect). config.toml and
// config.yaml are edited as lines; a connect has toml++ and yaml-cpp check each file before and
// after its edit, so a file the line editors do not understand is never written. A disconnect
// finds the companion's lines by their own marks and gives every other byte back as it was, so a
// user's error elsewhere in the file does not stop it.
#include <fmt/format.h>
#include <toml++/toml.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <istream>
#include <mutex>
#include <streambuf>
#include <system_error>

#include "apps/studio/src/agents/agent_files.h"
#include "apps/studio/src/agents/connect.h"
#include "base/utf.h"
#include "platform/system/files.h"
#include "platform/system/process.h"

namespace quenlo {

namespace fs = std::filesystem;

namespace {

// contains_companion looks for this as a plain substring, so a notify line is recognised whichever
// folder the program sits in. A different value here would leave lines written by earlier installs
// unrecognised by the removers and link readers.
constexpr std::string_view kCompanionName = "quenlo-say";

// A variable that is set but empty comes back as an empty string, not as none, so a caller to whom
// that matters must test for it, as claude_app_config_dirs does for XDG_CONFIG_HOME.
std::optional<std::string> env(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

// The error_code form keeps a missing or unreachable path from throwing: it simply answers false.
// Links are followed, so a link to a folder counts as a folder.
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Looks at the directory entry itself, not at what a link points to, so a link whose target is
// gone still exists here. find_hermes_config therefore stops at such a config.yaml and does not
// move on to the next folder.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return !ec && fs::exists(fs::symlink_status(p, ec));
}

std::string forward_slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Tests that value[a][b] is present, whatever it holds: {"mcpServers":{"quenlo":null}} answers
// true for "mcpServers" and "quenlo". A value that is not an object at either level gives false
// and does not throw.
bool has_value_at(const Json& value, std::string_view a, std::string_view b) {
    if (!value.is_object()) return false;
    auto it = value.find(std::string(a));
    return it != value.end() && it->is_object() && it->contains(std::string(b));
}

// A file's lines, each with the line break it ended with ("\n", "\r\n" or none), so that an edit
// that only drops or rewrites lines gives every other byte back as it was.
struct EndedLines {
    // text[i] and end[i] describe the same line, so the two vectors must stay equally long. push,
    // pop and erase change both; code that touches one of them directly may rewrite a line but
    // must not add or remove one.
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
    // True for no lines at all as well as for lines of nothing but blanks. uninstall_codex uses it
    // to decide that nothing of the user's is left in config.toml.
    bool blank() const {
        return std::all_of(text.begin(), text.end(),
                           [](const std::string& t) { return trim(t).empty(); });
    }
};

// "a\r\nb" gives ("a", "\r\n") and ("b", ""), and an empty text gives no lines. Each line records
// its own break, so a file that mixes LF and CR LF comes back mixed from join_ended.
EndedLines split_ended(std::string_view s) {
    EndedLines lines;
    std::size_t start = 0;
    while (start < s.size()) {
        const std::size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push(std::string(s.substr(start)), "");
            break;
        }
        // A CR belongs to the break only when it stands right before the LF; one elsewhere stays
        // in the line's text. The test nl > start also keeps the index valid for a text that
        // begins with LF, where nl is 0 and nl - 1 would wrap round.
        const bool cr = nl > start && s[nl - 1] == '\r';
        lines.push(std::string(s.substr(start, nl - start - (cr ? 1 : 0))), cr ? "\r\n" : "\n");
        start = nl + 1;
    }
    return lines;
}

// The inverse of split_ended. read_agent_text hands out the text without its byte-order mark, so
// the mark has to be put back here for the first bytes to match the old file.
std::string join_ended(const EndedLines& lines, bool bom) {
    std::string out = bom ? "\xef\xbb\xbf" : "";
    for (std::size_t i = 0; i < lines.size(); ++i) out += lines.text[i] + lines.end[i];
    return out;
}

// symlink_status is needed here: plain status would follow the link and describe its target, and
// is_symlink would then be false for a working link.
bool is_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

// An object holding nothing but what an installer adds to an empty file: the named members, each
// an empty object, and a "version" of 1 when `version` is named too.
bool bare(const Json& value, std::initializer_list<std::string_view> members) {
    if (!value.is_object()) return false;
    for (const auto& [key, member] : value.items()) {
        // A key the installer does not add means that the user has something in the file. With
        // members {"hooks"}, {"hooks":{}} passes and {"hooks":{},"model":"x"} does not.
        if (std::find(members.begin(), members.end(), key) == members.end()) return false;
        // "version" must be the number 1 that install_cursor writes, so a file with another
        // version counts as the user's. The other members must be empty objects: a hook list that
        // is still there keeps the file.
        if (key == "version" ? member != Json(1) : !(member.is_object() && member.empty()))
            return false;
    }
    // An object without any member also ends here, because the loop finds nothing to object to.
    // That is the state remove_mcp_server leaves when it drops an emptied mcpServers.
    return true;
}

// A remover's change of a file it read: the new bytes, or the file's removal when what is left is
// `empty` and the file did not exist before the program first wrote it. A read-only file is left
// as it was, with a note.
void plan_removal(const fs::path& path, std::string bytes, bool empty,
                  std::vector<FileChange>& changes, Sentences& notes) {
    // apply_changes checks every file before it changes one, so a read-only file in the list would
    // stop the whole batch. Leaving it out here, with a note, lets the remover go on with its
    // other files.
    if (auto ok = check_writable(path); !ok) {
        notes.push_back(left_alone(ok.error()));
        return;
    }
    std::optional<std::string> out(std::move(bytes));
    // An empty optional is what tells apply_changes to remove the file. A link is not removed even
    // when its content is empty: the emptied bytes are written through it, so the user's link
    // stays in place.
    if (empty && !is_link(path) && only_ours_ever(path)) out.reset();
    changes.push_back(FileChange{path, std::move(out), false});
}

// Makes the changes and adds their notes; an error names its file.
Status apply_into(const std::vector<FileChange>& changes, Sentences& notes) {
    auto done = apply_changes(changes);
    if (!done) return std::unexpected(std::move(done.error()));
    notes.insert(notes.end(), done->begin(), done->end());
    return {};
}

// The message must come first and the notes after it, since the installers' callers get one flat
// list with nothing else to tell the two apart.
Result<Sentences> message_with(std::string message, const Sentences& notes) {
    Sentences out = {std::move(message)};
    out.insert(out.end(), notes.begin(), notes.end());
    return out;
}

// ---- TOML and YAML checks.

Result<toml::table> parse_toml(std::string_view text, const fs::path& path) {
    // toml++ reports a syntax error by throwing; it is turned into a Result here so that callers
    // can use a parse as a simple test. Its line numbers start at one, while yaml-cpp's marks
    // start at zero, which is why check_yaml adds one and this does not.
    try {
        return toml::parse(text, path.string());
    } catch (const toml::parse_error& e) {
        return fail(fmt::format("{} isn't valid TOML ({} at line {})", path.string(),
                                e.description(), e.source().begin.line));
    }
}

// What the Hermes check needs of a config.yaml that yaml-cpp accepts: whether its first document
// holds mcp_servers.quenlo.command as a scalar and hooks.pre_approval_request and
// hooks.on_human_input_request as sequences, found the way a YAML::Node lookup finds them.
struct YamlFacts {
    // True when all three places were found in one document. A config.yaml that yaml-cpp accepts
    // but that lacks one of them has false here, which is not an error by itself.
    bool ours = false;
};

// Follows yaml-cpp's parse events without building its node tree. A map's first scalar key of a
// name is the one a Node lookup finds; anchors and aliases make the caller fall back to the tree.
class HermesEvents : public YAML::EventHandler {
  public:
    // Once this is set the three flags below are not used: an alias event does not show what its
    // node holds, so the walk cannot see through it.
    bool anchors = false;
    // These go from false to true and are not reset, so one HermesEvents serves one document.
    bool command = false, pre_approval = false, human_input = false;

  private:
    // Where a node sits on the paths of interest, such as root, servers, quenlo, command.
    // Everything else is `other`, and since no step in kSteps starts from `other`, nothing below
    // such a node can match by accident.
    enum class Role { other, root, servers, quenlo, hooks, command, pre_approval, human_input };
    struct Frame {
        bool map = false;
        // The parser sends a map's keys and values as a plain run of nodes, so the frame itself
        // has to remember whose turn it is. It has no meaning for a sequence.
        bool want_key = true;
        Role role = Role::other;
        std::optional<std::string> key;  // the scalar key of the pair being read
        // One bit for each Role, numbered by the enumerator: `hooks` is 4, so its bit is 1 << 4 =
        // 16.
        unsigned seen = 0;               // the names of interest already met as keys
    };

    // The role of a node starting now, from the frame around it.
    Role start(YAML::anchor_t anchor, const std::string* scalar) {
        // This must run for keys and values alike, because an anchor on either can be referred to
        // by an alias later in the document.
        if (anchor != YAML::NullAnchor) anchors = true;
        // Nodes inside the document have a frame around them, so an empty stack means that this is
        // the document's own top node.
        if (frames_.empty()) return Role::root;
        Frame& parent = frames_.back();
        if (!parent.map) return Role::other;
        if (parent.want_key) {
            // A key that is null, or is itself a map or sequence, is stored as none. Its value
            // then becomes `other` below, and a name left over from the pair before cannot be
            // taken for it.
            parent.key = scalar ? std::optional<std::string>(*scalar) : std::nullopt;
            return Role::other;
        }
        if (!parent.key) return Role::other;
        struct Step {
            Role from;
            std::string_view name;
            Role to;
        };
        // A step needs both the parent's role and the key's name. "hooks" directly under the root
        // becomes Role::hooks, while a "hooks" inside mcp_servers matches no step and is `other`.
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
            const unsigned bit = 1u << static_cast<unsigned>(step.to);
            // A second key of the same name in one map is ignored, so with "hooks" written twice
            // only the lists under the first count, as in a Node lookup.
            if (parent.seen & bit) return Role::other;
            parent.seen |= bit;
            return step.to;
        }
        return Role::other;
    }

    // A node has ended: the map around it moves between key and value.
    void done() {
        // Called once for each finished node, be it key or value. Missing one call would swap keys
        // and values for the rest of that map. At the top of the document there is no frame and
        // nothing to flip.
        if (!frames_.empty() && frames_.back().map)
            frames_.back().want_key = !frames_.back().want_key;
    }

    void open(bool map, Role role) {
        // start() has already run by now, as an argument of this call, so it saw the parent's
        // frame. Pushing the new frame first would make a node its own parent.
        frames_.push_back(Frame{map, true, role, std::nullopt, 0});
        // A map under the event's name does not count, since the install adds list items there and
        // the check is for a sequence.
        if (!map && role == Role::pre_approval) pre_approval = true;
        if (!map && role == Role::human_input) human_input = true;
    }

    void close() {
        // The frame goes before done() runs, so that done() flips the map around the finished node
        // and not the finished node itself.
        frames_.pop_back();
        done();
    }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
        // The role is not needed, but the call is: it records a null key or uses up the pending
        // key. A "command:" with nothing after it arrives here and so leaves `command` false.
        start(anchor, nullptr);
        done();
    }
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {
        anchors = true;
        // The walk goes on merely to keep keys and values in step for the nodes that follow; what
        // it finds is dropped in favour of the node tree.
        start(YAML::NullAnchor, nullptr);
        done();
    }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  const std::string& value) override {
        // The text is passed along because a scalar may be a key. For "command: x" the first event
        // stores "command" as the pair's key and gets `other`; the second, "x", finds that key and
        // gets Role::command when the map is quenlo's.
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
    // setg wants a plain char pointer, hence the cast; no put area is set, so the stream just
    // reads. The buffer points into the string, which must outlive it and stay unchanged while the
    // parser runs.
    explicit TextBuffer(const std::string& text) {
        char* p = const_cast<char*>(text.data());
        setg(p, p, p + text.size());
    }
};

// yaml-cpp is slow (about 5 MB/s): a disconnect that restores the text a connect started from
// would parse the same bytes again, so the last few texts it accepted are remembered.
class YamlMemo {
  public:
    // The match is on the whole text and not on the path, so it holds for any file with the same
    // bytes. Refused texts are not kept, which means an error is made afresh each time and names
    // the path that was asked about.
    std::optional<YamlFacts> find(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const auto& [known, facts] : recent_)
            if (known == text) return facts;
        return std::nullopt;
    }
    void keep(const std::string& text, YamlFacts facts) {
        // Texts over 1 MiB (1 << 20 bytes) are parsed each time, so that the memo does not hold on
        // to large copies.
        if (text.size() > kLargest) return;
        std::lock_guard lock(mutex_);
        // The oldest text makes room: keeping A, B and then C leaves B and C. Two entries are
        // enough for the text before an edit and the text after it.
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
    static YamlMemo memo;
    return memo;
}

// Whether yaml-cpp accepts the first document of the text (YAML::Load's reading), and what it
// holds; a text it refuses is the error naming the file.
Result<YamlFacts> check_yaml(const std::string& text, const fs::path& path) {
    if (auto known = yaml_memo().find(text)) return *known;
    // An empty text sends no events and is accepted with `ours` false. install_hermes depends on
    // that when it starts from an empty config.yaml.
    YamlFacts facts;
    try {
        TextBuffer buffer(text);
        std::istream in(&buffer);
        YAML::Parser parser(in);
        HermesEvents events;
        parser.HandleNextDocument(events);
        if (!events.anchors) {
            facts.ours = events.command && events.pre_approval && events.human_input;
        } else {
            // Aliases share nodes: the tree answers.
            const YAML::Node root = YAML::Load(text);
            try {
                facts.ours = root["mcp_servers"]["quenlo"]["command"].IsScalar() &&
                             root["hooks"]["pre_approval_request"].IsSequence() &&
                             root["hooks"]["on_human_input_request"].IsSequence();
            } catch (const YAML::Exception&) {
                // Asking an invalid node for its type throws, as does looking up a key in a
                // scalar. The text has parsed by then, so this means that the entries are not
                // there and must not reach the outer handler, which would report bad YAML.
                facts.ours = false;
            }
        }
    } catch (const YAML::Exception& e) {
        return fail(fmt::format("{} isn't valid YAML ({} at line {})", path.string(), e.msg,
                                e.mark.line + 1));
    }
    yaml_memo().keep(text, facts);
    return facts;
}

// A word of a TOML basic string: toml_quote, with control characters as TOML escapes.
std::string toml_word(std::string_view word) {
    std::string out = "\"";
    // The bytes are taken as unsigned, so those of a UTF-8 sequence are 0x80 or more and pass
    // through unchanged. As signed values they would be below 0x20 and be escaped one by one.
    for (unsigned char c : word) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{:04X}", c);
                else
                    out += char(c);
        }
    }
    out += '"';
    return out;
}

// These are the characters of Unicode's White_Space property. A zero-width space or a byte-order
// mark is not among them and so ends a run of blanks.
bool unicode_space(char32_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = i;
        if (!unicode_space(next_char(s, j))) break;
        // i moves on only after the character has proved to be a space, so the result starts at a
        // whole character and not part way through a UTF-8 sequence.
        i = j;
    }
    return s.substr(i);
}

// Space and tab alone count here, because indent_width measures with it: a wider notion of blank
// would change what the Hermes edit takes for indentation.
std::string_view trim_ascii_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

void drop_trailing_blank_lines(std::vector<std::string>& lines) {
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
}

}  // namespace

// The test looks at `path`, but what comes back is `plain`, so each caller picks its own form for
// simple paths. For /opt/q/quenlo-say, Claude Code passes the path in double quotes and Codex and
// Cursor pass it bare. A Windows path has a colon, which is outside the set, so it gets the single
// quotes.
std::string shell_word(std::string_view path, std::string_view plain) {
    const bool safe = std::all_of(path.begin(), path.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '/' || c == '+' || c == '-';
    });
    if (safe) return std::string(plain);
    std::string out = "'";
    for (char c : path) {
        // Nothing can be escaped inside POSIX single quotes, so the quote is closed, an escaped
        // one is added and a new quote is opened: /a b/it's becomes '/a b/it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// Blank lines are kept, so "a\n\nb" gives "a", "" and "b", and an empty text gives no lines. Which
// break each line had is lost; the installers use this one, while the removers use split_ended to
// keep the breaks.
std::vector<std::string> split_config_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::size_t cut = end;
        // A CR is cut only when an LF follows it. At the end of a text without a final LF it stays
        // part of the line.
        if (nl != std::string_view::npos && cut > start && text[cut - 1] == '\r') --cut;
        lines.emplace_back(text.substr(start, cut - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// No lines give an empty text, not a single line break.
std::string join_config_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

// ================================================================ Claude Code

Result<fs::path> claude_code_settings_path() {
    auto home = agent_home_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    return *home / ".claude" / "settings.json";
}

namespace {
// Atomic so that the limit can be set on one thread while another starts a run, without a lock.
// The value is in milliseconds.
std::atomic<std::chrono::milliseconds::rep> claude_limit_ms{60'000};
}  // namespace

std::chrono::milliseconds claude_cli_time_limit() {
    return std::chrono::milliseconds(claude_limit_ms.load());
}

void set_claude_cli_time_limit(std::chrono::milliseconds limit) {
    claude_limit_ms.store(limit.count());
}

Status run_claude_cli(const std::vector<std::string>& args) {
    auto home = agent_home_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    std::vector<std::string> argv = {"claude"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOptions options;
    options.no_input = true;
    // The limit is read once and kept in the options, so the message below names the limit this
    // run really had, even if another is set meanwhile. 60000 ms prints as 60 and 1500 ms as 1.5.
    options.time_limit = claude_cli_time_limit();
    // Both variables are set so that `claude` keeps its files under the same home as
    // claude_code_settings_path, also when QUENLO_HOME points somewhere else.
    options.environment = {{"HOME", home->string()}, {"USERPROFILE", home->string()}};
    // `claude` is a script that starts other programs: the limit ends them all.
    options.own_group = true;
    auto run = platform::run_captured(argv, 1u << 20, options);
    if (!run) return fail("claude command not found");
    using End = platform::CapturedRun::End;
    if (run->end == End::timed_out)
        return fail(fmt::format("claude took longer than {:g} seconds",
                                double(options.time_limit.count()) / 1000.0));
    // A run that ended in some other way than an exit with 0 falls through, and its own output
    // becomes the error.
    if (run->end == End::exited && run->exit_code == 0) return {};
    auto text = [](const std::string& bytes) {
        std::string s;
        std::size_t i = 0;
        while (i < bytes.size()) append_utf8(s, next_char(bytes, i));
        return std::string(trim(s));
    };
    std::string message = text(run->err);
    if (message.empty()) message = text(run->out);
    // Both streams may have been silent, so the message can be empty. install_claude_code puts its
    // own words in that place.
    return fail(message);
}

Result<Sentences> install_claude_code(std::string_view key, std::uint16_t port) {
    auto companion = companion_path();
    if (!companion) return std::unexpected(std::move(companion.error()));
    auto path = claude_code_settings_path();
    if (!path) return std::unexpected(std::move(path.error()));
    // Leftovers of an edit that was cut short are cleared before the file is read, so that they do
    // not pile up beside it.
    remove_stale_temp(*path);
    auto settings = read_json_doc(*path);
    if (!settings) return std::unexpected(std::move(settings.error()));
    // The same path is used twice in different forms: quoted for a shell in the hook command, and
    // bare as an argument to `claude mcp add`, which is started from a list of words.
    const std::string exe = companion->string();
    const std::string command = shell_word(exe, toml_quote(exe)) + " --claude-hook";
    if (auto ok = merge_hooks(settings->value, command,
                              {{"Stop", std::nullopt},
                               {"Notification", std::nullopt},
                               {"PermissionRequest", std::nullopt},
                               {"PreToolUse", std::string("AskUserQuestion")}});
        !ok)
        return std::unexpected(
            std::move(ok.error())
                .context(fmt::format("{} has an unexpected format", path->string())));
    // The settings are written before `claude` is run. If the program is missing or fails, the
    // hooks are already in place and the install still succeeds, with a message saying that the
    // speak tool is absent.
    auto notes =
        apply_changes({FileChange{*path, json_text(settings->value, settings->form), false}});
    if (!notes) return std::unexpected(std::move(notes.error()));
    (void)run_claude_cli({"mcp", "remove", "--scope", "user", "quenlo"});
    // The removal just before this clears what an earlier install registered, perhaps with another
    // port or key; its result is ignored, as on a first install there is nothing to remove. The
    // "--" ends the options of `claude`, so "--mcp" goes to the companion.
    auto added = run_claude_cli({"mcp", "add", "--scope", "user", "quenlo", "-e",
                                 fmt::format("QUENLO_PORT={}", port), "-e",
                                 fmt::format("QUENLO_KEY={}", key), "--", exe, "--mcp"});
    if (added)
        return message_with(
            "Claude Code will read its replies, tell you when it needs permission or has a "
            "question, and can speak when you ask it to.",
            *notes);
    // The reason is put in brackets inside a sentence, so just its first line is used, without a
    // CR: "Error: no access\r\n  at x" becomes "Error: no access". The check for an empty result
    // comes after the trimming, since a line of blanks is empty only then.
    std::string message = added.error().message();
    if (auto nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
    if (!message.empty() && message.back() == '\r') message.pop_back();
    message = std::string(trim(message));
    if (message.empty()) message = "claude command not found";
    return message_with(
        fmt::format(
            "Claude Code will read its replies and tell you when it needs you. The speak tool "
            "couldn't be added ({}); see Other apps to add it by hand.",
            message),
        *notes);
}

Result<Sentences> uninstall_claude_code() {
    auto path = claude_code_settings_path();
    if (!path) return std::unexpected(std::move(path.error()));
    remove_stale_temp(*path);
    // Settings that cannot be read become a note and not an error, so the run of `claude mcp
    // remove` below still happens. When no hook of the companion is found, `changes` stays empty
    // and the file is not rewritten.
    Sentences notes;
    std::vector<FileChange> changes;
    if (auto settings = read_json_doc(*path, true); !settings)
        notes.push_back(left_alone(settings.error()));
    else if (remove_companion_hooks(settings->value))
        plan_removal(*path, json_text(settings->value, settings->form),
                     bare(settings->value, {"hooks"}), changes, notes);
    // The server goes even when the settings could not be changed.
    auto written = apply_into(changes, notes);
    (void)run_claude_cli({"mcp", "remove", "--scope", "user", "quenlo"});
    if (!written) return std::unexpected(std::move(written.error()));
    return notes;
}

AgentLink claude_code_link() {
    AgentLink link;
    auto path = claude_code_settings_path();
    if (!path) return link;
    if (auto settings = read_json_file(*path)) {
        link.replies = hook_has_companion(*settings, "Stop");
        link.alerts = hook_has_companion(*settings, "PermissionRequest");
    }
    // settings.json is in <home>/.claude, so two steps up give the home folder. Servers added with
    // user scope are kept in .claude.json there and not in settings.json.
    auto state = read_json_file(path->parent_path().parent_path() / ".claude.json");
    // Any server named quenlo counts, whatever its command, port or key. A missing or unreadable
    // file shows up as not linked.
    link.tool = state && has_value_at(*state, "mcpServers", "quenlo");
    return link;
}

// ================================================================ Claude desktop app

std::optional<fs::path> find_packaged_claude_dir(const fs::path& entry) {
    const std::string name = entry.filename().string();
    if (!name.starts_with("Claude_")) return std::nullopt;
    fs::path dir = entry / "LocalCache" / "Roaming" / "Claude";
    if (!is_folder(dir)) return std::nullopt;
    return dir;
}

std::vector<fs::path> claude_app_config_dirs() {
    std::optional<fs::path> roaming, local;
    if (auto home = env("QUENLO_HOME")) {
        roaming = fs::path(*home) / "AppData" / "Roaming";
        local = fs::path(*home) / "AppData" / "Local";
    } else {
        if (auto v = env("APPDATA"))
            roaming = fs::path(*v);
        else if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty())
            roaming = fs::path(*x);
        else if (auto h = env("HOME"))
            roaming = fs::path(*h) / ".config";
        if (auto v = env("LOCALAPPDATA")) local = fs::path(*v);
    }
    std::vector<fs::path> dirs;
    if (local) {
        std::error_code ec;
        fs::directory_iterator it(*local / "Packages", ec), end;
        // The error_code forms make a missing Packages folder an ordinary case: ec is set and the
        // loop does not run. If reading fails part way, the folders found so far are kept.
        for (; !ec && it != end; it.increment(ec))
            if (auto dir = find_packaged_claude_dir(it->path())) dirs.push_back(*dir);
    }
    if (roaming && is_folder(*roaming / "Claude")) dirs.push_back(*roaming / "Claude");
    return dirs;
}

bool claude_app_installed() { return !claude_app_config_dirs().empty(); }

namespace {

// The port is turned into text because environment values are strings: 8080 is stored as "8080".
// Claude's desktop app and Cursor share this entry.
Json mcp_server_entry(const std::string& exe, std::string_view key, std::uint16_t port) {
    Json entry = Json::object();
    entry["command"] = exe;
    entry["args"] = Json::array({"--mcp"});
    Json envs = Json::object();
    envs["QUENLO_PORT"] = std::to_string(port);
    envs["QUENLO_KEY"] = std::string(key);
    entry["env"] = std::move(envs);
    return entry;
}

// The JSON file at `path` with mcpServers.quenlo set, as a change to make.
Result<FileChange> put_mcp_server(const fs::path& path, const Json& entry) {
    remove_stale_temp(path);
    // Read without allow_bom, so a file that starts with a byte-order mark is refused at install,
    // while remove_mcp_server accepts one.
    auto config = read_json_doc(path);
    if (!config) return std::unexpected(std::move(config.error()));
    Json& root = config->value;
    // A root that is a list or a plain value is refused before the lookups below, which would
    // otherwise throw on it.
    if (!root.is_object()) return fail(fmt::format("{} has an unexpected format", path.string()));
    if (!root.contains("mcpServers")) root["mcpServers"] = Json::object();
    Json& servers = root["mcpServers"];
    if (!servers.is_object())
        return fail(
            fmt::format("{} has an unexpected format: mcpServers isn't an object", path.string()));
    // The whole entry is replaced, so nothing of an older port or key stays behind. Other servers
    // are left alone. Nothing is written yet: the change goes back to the caller, which applies it
    // together with its others.
    servers["quenlo"] = entry;
    return FileChange{path, json_text(root, config->form), true};
}

// Plans the removal of mcpServers.quenlo (and, when `drop_empty`, of an emptied mcpServers); a
// file that cannot be read is left as it was, with a note.
void remove_mcp_server(const fs::path& path, bool drop_empty, std::vector<FileChange>& changes,
                       Sentences& notes) {
    remove_stale_temp(path);
    auto config = read_json_doc(path, true);
    if (!config) {
        notes.push_back(left_alone(config.error()));
        return;
    }
    Json& root = config->value;
    if (!root.is_object()) return;
    auto servers = root.find("mcpServers");
    // Without an entry of the companion's no change is planned, so the file is neither backed up
    // nor printed again in another layout.
    if (servers == root.end() || !servers->is_object() || !servers->contains("quenlo")) return;
    servers->erase("quenlo");
    // From {"mcpServers":{"quenlo":{}}} this leaves {} with `drop_empty` and {"mcpServers":{}}
    // without it. `bare` accepts both, so in either case a file that was not there before the
    // install may be removed.
    if (drop_empty && servers->empty()) root.erase("mcpServers");
    plan_removal(path, json_text(root, config->form), bare(root, {"mcpServers"}), changes, notes);
}

}  // namespace

Result<Sentences> install_claude_app(std::string_view key, std::uint16_t port) {
    auto companion = companion_path();
    if (!companion) return std::unexpected(std::move(companion.error()));
    auto dirs = claude_app_config_dirs();
    if (dirs.empty()) return fail("The Claude app isn't installed on this computer.");
    const Json entry = mcp_server_entry(companion->string(), key, port);
    std::vector<FileChange> changes;
    // Every folder's change is worked out before the first is written, so one config that cannot
    // be edited stops the install with all of them as they were.
    for (const auto& dir : dirs) {
        auto change = put_mcp_server(dir / "claude_desktop_config.json", entry);
        if (!change) return std::unexpected(std::move(change.error()));
        changes.push_back(std::move(*change));
    }
    auto notes = apply_changes(changes);
    if (!notes) return std::unexpected(std::move(notes.error()));
    return message_with(
        "Quit and reopen the Claude app, then ask it to say something in your voice.", *notes);
}

Result<Sentences> uninstall_claude_app() {
    Sentences notes;
    std::vector<FileChange> changes;
    // Unlike the install, a config that cannot be read does not stop the others: it becomes a note
    // and the loop goes on.
    for (const auto& dir : claude_app_config_dirs())
        remove_mcp_server(dir / "claude_desktop_config.json", true, changes, notes);
    if (auto ok = apply_into(changes, notes); !ok) return std::unexpected(std::move(ok.error()));
    return notes;
}

AgentLink claude_app_link() {
    AgentLink link;
    auto dirs = claude_app_config_dirs();
    if (dirs.empty()) return link;
    // One folder speaks for all: the first in the list, which is a packaged one when there is any.
    // The install writes to every folder, so after it they agree.
    auto config = read_json_file(dirs.front() / "claude_desktop_config.json");
    link.tool = config && has_value_at(*config, "mcpServers", "quenlo");
    return link;
}

// ================================================================ Codex

namespace {

// codex_without_companion finds this line by its first words, "# Quenlo: speak". A new wording
// must keep that beginning, or the comment would stay in the file after a disconnect.
constexpr std::string_view kNotifyComment =
    "# Quenlo: speaks each reply, then runs the original notify program (if any)";
// Removal compares a line with this whole text, so a changed wording would leave the comment of
// earlier installs behind. It does not begin with "# Quenlo: speak" and is found only when it
// stands right above the server's header.
constexpr std::string_view kMcpComment =
    "# Quenlo: the speak tool, so Codex can talk when you ask it to";
constexpr std::string_view kNotifyRefused =
    "Codex's notify setting is in a format Tallowby can't safely change. Add Tallowby there by "
    "hand (see Other apps).";

// Cuts at the first '=', so one inside the value, as in a program argument "--mode=x", stays part
// of the value.
std::string after_equals(std::string_view line) {
    auto eq = line.find('=');
    return eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1));
}

bool contains_companion(std::string_view s) {
    return s.find(kCompanionName) != std::string_view::npos;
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

// Whether toml++ reads the file's top-level notify as exactly these words.
bool toml_notify_is(const toml::table& table, const std::vector<std::string>& words) {
    // Catches arrays that the line reader understands differently. For ["a", """b"""] it finds
    // four words, "a", "", "b" and "", where toml++ finds two, so the sizes differ and the install
    // refuses to touch the line.
    const auto* notify = table["notify"].as_array();
    if (!notify || notify->size() != words.size()) return false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto* word = notify->get(i)->as_string();
        if (!word || word->get() != words[i]) return false;
    }
    return true;
}

// The file after an install still reads and holds the companion's notify and server table.
Status check_codex_install(const std::string& text, const fs::path& path) {
    auto table = parse_toml(text, path);
    if (!table) return fail(fmt::format("the edit of {} would not be valid TOML", path.string()));
    const auto* notify = (*table)["notify"].as_array();
    // The install puts the companion's path as the first word, both alone and in front of a
    // chained program, so the first word is the one to check.
    const bool notify_ok = notify && !notify->empty() && notify->get(0)->is_string() &&
                           contains_companion(*notify->get(0)->value<std::string>());
    // The lookup goes through toml++ and not through the lines, which shows that the table is
    // where Codex would find it. A key that the line editor missed, such as a quoted "notify",
    // leads to a second notify, and toml++ has then already refused the text as a duplicate.
    if (!notify_ok || !(*table)["mcp_servers"]["quenlo"].as_table())
        return fail(fmt::format("the edit of {} would not read back", path.string()));
    return {};
}

}  // namespace

std::optional<std::size_t> find_notify_line(const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view t = trim_unicode_start(lines[i]);
        if (t.empty()) continue;
        // In TOML the top-level keys come before the first table header, so a notify further down
        // belongs to a table and is not Codex's own setting.
        if (t.front() == '[') return std::nullopt;
        // "notify" has six characters, and an '=' must come next after optional blanks.
        // "notify_all = 1" leaves "_all = 1" and is passed over.
        if (t.starts_with("notify") && trim_unicode_start(t.substr(6)).starts_with("=")) return i;
    }
    return std::nullopt;
}

// The whole trimmed line has to match. The header of the env sub-table is not accepted, so a
// search stops at the main table and not part way into it.
bool is_codex_mcp_header(std::string_view line) {
    auto t = trim(line);
    return t == "[mcp_servers.quenlo]" || t == "[mcp_servers.\"quenlo\"]";
}

bool remove_codex_mcp_table(std::vector<std::string>& lines) {
    auto k = std::find_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return is_codex_mcp_header(l); });
    if (k == lines.end()) return false;
    // The block runs to the next header that is not a child of this table, so
    // [mcp_servers.quenlo.env], which holds the port and the key, goes with it. Without a later
    // header it runs to the end of the file.
    auto end = std::find_if(k + 1, lines.end(), [](const std::string& l) {
        auto t = trim_unicode_start(l);
        return t.starts_with("[") && !t.starts_with("[mcp_servers.quenlo.");
    });
    auto start = k;
    // The comment above goes only when it is word for word the one the install wrote; a user's own
    // comment there stays.
    if (k != lines.begin() && *(k - 1) == kMcpComment) --start;
    lines.erase(start, end);
    return true;
}

// Reads an array written on a single line. An array that goes on over further lines has no ']' at
// the end of its first line and gives none, as does one with a comment after it; the install then
// asks the user to make the change by hand.
std::optional<std::vector<std::string>> parse_toml_string_array(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.front() != '[') return std::nullopt;
    std::string_view rest = trim_end(text.substr(1));
    if (rest.empty() || rest.back() != ']') return std::nullopt;
    const std::string_view body = rest.substr(0, rest.size() - 1);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < body.size()) {
        std::size_t j = i;
        const char32_t c = next_char(body, j);
        // Blanks and commas are skipped alike, so ["a" "b"] reads as two words here. On install
        // toml++ has refused such a file before this is reached.
        if (unicode_space(c) || c == ',') {
            i = j;
            continue;
        }
        // A literal string has no escapes: everything up to the next single quote is the word,
        // backslashes included, which suits Windows paths.
        if (c == '\'') {
            auto close = body.find('\'', j);
            if (close == std::string_view::npos) return std::nullopt;
            words.emplace_back(body.substr(j, close - j));
            i = close + 1;
            continue;
        }
        // Numbers, nested arrays and anything else that is not a string make the whole array
        // unreadable; no word is left out silently.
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
                // Surrogates and values above 0x10ffff are not characters and have no UTF-8 form.
                if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return std::nullopt;
                append_utf8(word, char32_t(v));
            } else if (auto plain = toml_escape(e)) {
                word += *plain;
            } else {
                // An escape this reader does not know: refused, never read as its bare letter.
                return std::nullopt;
            }
        }
        // The body ended before the closing quote, as in ["a]; a half-read word must not be passed
        // on.
        if (!closed) return std::nullopt;
        words.push_back(std::move(word));
        i = j;
    }
    return words;
}

// What this writes, parse_toml_string_array reads back as the same words. The disconnect depends
// on that to return the user's own notify program.
std::string toml_string_array(const std::vector<std::string>& words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ", ";
        out += toml_word(words[i]);
    }
    return out + "]";
}

std::string codex_hook_command(std::string_view companion) {
    // C:\Q\quenlo-say.exe becomes C:/Q/quenlo-say.exe, so no backslash reaches the shell; the
    // colon still makes shell_word quote it.
    const std::string path = forward_slashes(std::string(companion));
    return shell_word(path, path) + " --codex-hook";
}

Result<Sentences> install_codex(std::string_view key, std::uint16_t port) {
    auto companion = companion_path();
    if (!companion) return std::unexpected(std::move(companion.error()));
    auto home = agent_home_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    const std::string exe = companion->string();
    const fs::path config = *home / ".codex" / "config.toml";
    const fs::path hooks_path = *home / ".codex" / "hooks.json";
    remove_stale_temp(config);
    remove_stale_temp(hooks_path);
    auto text = read_agent_text(config);
    if (!text) return std::unexpected(std::move(text.error()));
    std::vector<std::string> lines;
    toml::table table;
    const bool bom = *text && (*text)->form.bom;
    if (*text) {
        // The file must be valid before the edit. This way the user hears of an error of their own
        // with its line, and a failure after the edit can be put down to the edit.
        auto parsed = parse_toml((*text)->text, config);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        table = std::move(*parsed);
        lines = split_config_lines((*text)->text);
    }

    if (auto i = find_notify_line(lines); !i) {
        // With no notify yet, the line goes to the very top, since a key placed after a table
        // header would belong to that table. A notify line that already names the companion
        // matches neither branch and stays, so repeated installs do not chain the companion to
        // itself.
        lines.insert(lines.begin(), {std::string(kNotifyComment),
                                     "notify = " + toml_string_array({exe, "--codex"})});
    } else if (!contains_companion(lines[*i])) {
        // The words go back unchanged on disconnect: the line reader must read them as toml++
        // does.
        auto words = parse_toml_string_array(after_equals(lines[*i]));
        if (!words || !toml_notify_is(table, *words)) return fail(std::string(kNotifyRefused));
        // notify = ["say", "done"] becomes the companion's path, "--codex-chain", "say", "done".
        // The flag marks where the user's words start, and codex_without_companion cuts there to
        // give them back.
        std::vector<std::string> chained = {exe, "--codex-chain"};
        chained.insert(chained.end(), words->begin(), words->end());
        lines[*i] = "notify = " + toml_string_array(chained);
        lines.insert(lines.begin() + std::ptrdiff_t(*i), std::string(kNotifyComment));
    }
    // The old table goes and a new one is added at the end, so the port and key are those of this
    // install. It has to go first: two tables of the same name are invalid TOML.
    remove_codex_mcp_table(lines);
    // The block below starts with one blank line; without this, blank lines would add up from one
    // install to the next.
    drop_trailing_blank_lines(lines);
    const std::vector<std::string> block = {
        "",
        std::string(kMcpComment),
        "[mcp_servers.quenlo]",
        "command = " + toml_quote(exe),
        "args = [\"--mcp\"]",
        "",
        "[mcp_servers.quenlo.env]",
        "QUENLO_PORT = " + toml_quote(std::to_string(port)),
        "QUENLO_KEY = " + toml_quote(key),
    };
    lines.insert(lines.end(), block.begin(), block.end());
    const std::string out = join_config_lines(lines);
    if (auto ok = check_codex_install(out, config); !ok)
        return std::unexpected(std::move(ok.error()));

    // hooks.json is read and checked before either file is written.
    auto hooks = read_json_doc(hooks_path);
    if (!hooks) return std::unexpected(std::move(hooks.error()));
    if (auto ok = merge_hooks(hooks->value, codex_hook_command(exe),
                              {{"PermissionRequest", std::nullopt}});
        !ok)
        return std::unexpected(
            std::move(ok.error())
                .context(fmt::format("{} has an unexpected format", hooks_path.string())));
    // Both changes go in one call, so both files are checked for writing before either is touched.
    // Of config.toml's old form only the byte-order mark is passed on; hooks.json keeps its whole
    // form.
    auto notes = apply_changes({
        FileChange{config, in_form(out, TextForm{bom, false, false}), true},
        FileChange{hooks_path, json_text(hooks->value, hooks->form), false},
    });
    if (!notes) return std::unexpected(std::move(notes.error()));
    return message_with(
        "Codex will read its replies, can speak when you ask it to, and will tell you when it "
        "needs permission (Codex asks you to trust the new hook once).",
        *notes);
}

namespace {

// config.toml without the companion's lines, every other byte as it was; none when nothing of the
// companion is there. A TOML error elsewhere in the file does not matter: the lines are found by
// their own marks.
std::optional<EndedLines> codex_without_companion(const std::string& text) {
    EndedLines lines;
    bool changed = false;
    EndedLines all = split_ended(text);
    for (std::size_t n = 0; n < all.size(); ++n) {
        std::string& line = all.text[n];
        if (line.starts_with("# Quenlo: speak")) {
            changed = true;
            continue;
        }
        if (trim_unicode_start(line).starts_with("notify") && contains_companion(line)) {
            changed = true;
            auto words = parse_toml_string_array(after_equals(line));
            // A notify line that names the companion but cannot be read as an array is dropped
            // whole, as is one with no words after "--codex-chain", since there is no program to
            // give back.
            if (!words) continue;
            auto chain = std::find(words->begin(), words->end(), "--codex-chain");
            if (chain == words->end() || chain + 1 == words->end()) continue;
            // Everything after the flag is the user's own program: ["/x/quenlo-say",
            // "--codex-chain", "say"] becomes ["say"]. The line keeps the break it had.
            lines.push(
                "notify = " + toml_string_array(std::vector<std::string>(chain + 1, words->end())),
                all.end[n]);
            continue;
        }
        // The text is moved out of `all`, which is not read again after this pass.
        lines.push(std::move(line), all.end[n]);
    }
    // The server table, as remove_codex_mcp_table finds it.
    auto k = std::find_if(lines.text.begin(), lines.text.end(),
                          [](const std::string& l) { return is_codex_mcp_header(l); });
    if (k != lines.text.end()) {
        auto end = std::find_if(k + 1, lines.text.end(), [](const std::string& l) {
            auto t = trim_unicode_start(l);
            return t.starts_with("[") && !t.starts_with("[mcp_servers.quenlo.");
        });
        auto start = k;
        if (k != lines.text.begin() && *(k - 1) == kMcpComment) --start;
        lines.erase(std::size_t(start - lines.text.begin()), std::size_t(end - lines.text.begin()));
        changed = true;
    }
    // Decided before the blank lines at the end are trimmed: they alone must not count as a
    // change, or a file without the companion would be rewritten.
    if (!changed) return std::nullopt;
    while (lines.size() && trim(lines.text.back()).empty()) lines.pop();
    return lines;
}

}  // namespace

Result<Sentences> uninstall_codex() {
    auto home = agent_home_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    const fs::path config = *home / ".codex" / "config.toml";
    const fs::path hooks_path = *home / ".codex" / "hooks.json";
    remove_stale_temp(config);
    remove_stale_temp(hooks_path);
    Sentences notes;
    std::vector<FileChange> changes;
    // A config.toml that cannot be read is left as it was; hooks.json is still cleaned.
    if (auto text = read_agent_text(config); !text) {
        notes.push_back(left_alone(text.error()));
    } else if (*text) {
        const std::string& before = (*text)->text;
        if (auto lines = codex_without_companion(before)) {
            // join_ended is used in place of in_form because each line still carries its own
            // break. The mark goes back as well, so parse_toml below sees the bytes that would be
            // written.
            const std::string out = join_ended(*lines, (*text)->form.bom);
            // A file that read as TOML must still read after the edit.
            if (parse_toml(before, config) && !parse_toml(out, config))
                notes.push_back(left_alone(
                    Error(fmt::format("the edit of {} would not be valid TOML", config.string()))));
            else
                plan_removal(config, out, lines->blank(), changes, notes);
        }
    }
    if (auto hooks = read_json_doc(hooks_path, true); !hooks)
        notes.push_back(left_alone(hooks.error()));
    else if (remove_companion_hooks(hooks->value))
        plan_removal(hooks_path, json_text(hooks->value, hooks->form),
                     bare(hooks->value, {"hooks"}), changes, notes);
    if (auto ok = apply_into(changes, notes); !ok) return std::unexpected(std::move(ok.error()));
    return notes;
}

AgentLink codex_link() {
    AgentLink link;
    auto home = agent_home_dir();
    if (!home) return link;
    std::vector<std::string> lines;
    if (auto text = read_agent_text(*home / ".codex" / "config.toml"); text && *text)
        lines = split_config_lines((*text)->text);
    // An unreadable or missing config.toml leaves `lines` empty, and both answers below are then
    // false. Only the top-level notify counts here, so one inside a table does not show as linked.
    auto i = find_notify_line(lines);
    link.replies = i && contains_companion(lines[*i]);
    link.tool = std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return is_codex_mcp_header(l); });
    auto hooks = read_json_file(*home / ".codex" / "hooks.json");
    link.alerts = hooks && hook_has_companion(*hooks, "PermissionRequest");
    return link;
}

// ================================================================ Cursor

void remove_cursor_hooks(Json& value) { (void)remove_companion_hooks(value); }

Result<Sentences> install_cursor(std::string_view key, std::uint16_t port) {
    auto companion = companion_path();
    if (!companion) return std::unexpected(std::move(companion.error()));
    auto home = agent_home_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    const std::string exe = companion->string();
    const fs::path folder = *home / ".cursor";
    // Nothing is written yet: the change to mcp.json is held until hooks.json has passed its own
    // checks.
    auto mcp = put_mcp_server(folder / "mcp.json", mcp_server_entry(exe, key, port));
    if (!mcp) return std::unexpected(std::move(mcp.error()));

    // hooks.json is read and checked before mcp.json is written.
    const fs::path hooks_path = folder / "hooks.json";
    remove_stale_temp(hooks_path);
    auto doc = read_json_doc(hooks_path);
    if (!doc) return std::unexpected(std::move(doc.error()));
    Json& value = doc->value;
    auto unexpected = [&](std::string_view why) {
        return fail(fmt::format("{} has an unexpected format: {}", hooks_path.string(), why));
    };
    if (!value.is_object())
        return fail(fmt::format("{} has an unexpected format", hooks_path.string()));
    if (!value.contains("version")) value["version"] = 1;
    // Dropping the old entries first keeps a repeated install at one entry. It may also remove an
    // emptied afterAgentResponse list, so the lookups below must come after it and make the list
    // again.
    remove_cursor_hooks(value);
    const std::string path = forward_slashes(exe);
    const std::string command = shell_word(path, path) + " --cursor-reply";
    if (!value.contains("hooks")) value["hooks"] = Json::object();
    Json& hooks = value["hooks"];
    if (!hooks.is_object()) return unexpected("hooks isn't an object");
    if (!hooks.contains("afterAgentResponse")) hooks["afterAgentResponse"] = Json::array();
    Json& list = hooks["afterAgentResponse"];
    if (!list.is_array()) return unexpected("hook list isn't an array");
    Json entry = Json::object();
    entry["command"] = command;
    entry["timeout"] = 10;
    list.push_back(std::move(entry));
    // One call for both files, so a read-only hooks.json is noticed before mcp.json is changed.
    auto notes = apply_changes({*mcp, FileChange{hooks_path, json_text(value, doc->form), false}});
    if (!notes) return std::unexpected(std::move(notes.error()));
    return message_with(
        "Cursor will read its replies and can speak when you ask it to. Restart Cursor to pick "
        "this up.",
        *notes);
}

Result<Sentences> uninstall_cursor() {
    auto home = agent_home_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    const fs::path folder = *home / ".cursor";
    Sentences notes;
    std::vector<FileChange> changes;
    // An emptied mcpServers is kept here, unlike in the Claude app's config, when the file itself
    // stays. A file that cannot be read adds a note, and hooks.json is still handled.
    remove_mcp_server(folder / "mcp.json", false, changes, notes);
    const fs::path hooks_path = folder / "hooks.json";
    remove_stale_temp(hooks_path);
    if (auto hooks = read_json_doc(hooks_path, true); !hooks)
        notes.push_back(left_alone(hooks.error()));
    else if (remove_companion_hooks(hooks->value))
        plan_removal(hooks_path, json_text(hooks->value, hooks->form),
                     bare(hooks->value, {"version", "hooks"}), changes, notes);
    if (auto ok = apply_into(changes, notes); !ok) return std::unexpected(std::move(ok.error()));
    return notes;
}

AgentLink cursor_link() {
    AgentLink link;
    auto home = agent_home_dir();
    if (!home) return link;
    auto mcp = read_json_file(*home / ".cursor" / "mcp.json");
    link.tool = mcp && has_value_at(*mcp, "mcpServers", "quenlo");
    auto hooks = read_json_file(*home / ".cursor" / "hooks.json");
    link.replies = hooks && hook_has_companion(*hooks, "afterAgentResponse");
    return link;
}

// The folder alone is the sign that Cursor has been used here; no program is looked for. Without a
// home folder the answer is false.
bool cursor_installed() {
    auto home = agent_home_dir();
    return home && is_folder(*home / ".cursor");
}

// ================================================================ Hermes Agent

namespace {

// Stands at the very end of each line the install adds and is the one thing that tells these lines
// from the user's. The two blanks before '#' are part of it, and YAML reads it as a comment.
constexpr std::string_view kMarker = "  # quenlo";
// The user's old value follows right after the final blank, which is why unparked cuts by the
// length of this text.
constexpr std::string_view kWasMarker = "# quenlo-was ";

bool marked(std::string_view line) { return line.ends_with(kMarker); }

// "key:  # quenlo-was value" as the install writes it, at the start of a line.
std::optional<std::size_t> parked_at(std::string_view line) {
    for (std::string_view key : {"mcp_servers", "hooks"}) {
        std::string prefix = fmt::format("{}:  {}", key, kWasMarker);
        // The position of '#': the key, a colon and two blanks come before it. For "hooks" that is
        // 5 + 3 = 8. unparked works back from this number to the end of the key.
        if (line.starts_with(prefix)) return key.size() + 3;
    }
    return std::nullopt;
}

std::size_t indent_width(std::string_view line) {
    return line.size() - trim_ascii_start(line).size();
}

// Blank lines and comments may stand at any depth in YAML, so they must neither end a block nor
// set its indentation.
bool content_line(std::string_view line) {
    auto t = trim(line);
    return !t.empty() && t.front() != '#';
}

// New children have to line up with those already in the block, so the first line with content
// sets the step. Children at four blanks put quenlo at 4, its keys at 8 and its env values at 12.
// A block without content uses 2.
std::size_t indent_unit(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (content_line(lines[i])) return std::max<std::size_t>(1, indent_width(lines[i]));
    return 2;
}

// An inline value the line edit can take: none, a comment, null or an empty mapping.
bool parkable(std::string_view value) {
    value = trim(value);
    if (value.empty() || value.front() == '#') return true;
    // In a plain value a comment starts at a blank followed by '#', so "{} # none yet" is judged
    // as "{}". A mapping with content, such as {a: 1}, is not accepted: putting a block under it
    // would lose or break what it holds.
    if (auto hash = value.find(" #"); hash != std::string_view::npos)
        value = trim(value.substr(0, hash));
    return value == "null" || value == "Null" || value == "NULL" || value == "~" || value == "{}";
}

// The line of `key` and the end of its block, made when missing; an inline value in the way is
// parked behind the old-value marker. A form the line edit cannot take is refused.
Result<std::pair<std::size_t, std::size_t>> hermes_mark_key(std::vector<std::string>& lines,
                                                            std::string_view key,
                                                            const fs::path& path) {
    const std::string prefix = std::string(key) + ":";
    for (std::size_t k = 0; k < lines.size(); ++k) {
        // Only a key at the start of a line matches, so an indented "hooks:" of some other section
        // is passed over.
        if (!lines[k].starts_with(prefix)) continue;
        const std::string rest = lines[k].substr(prefix.size());
        if (!parkable(rest))
            return fail(
                fmt::format("{} has a {} value Tallowby can't safely change", path.string(), key));
        const std::string v(trim(rest));
        // "hooks: {}" becomes "hooks:  # quenlo-was {}", which YAML reads as a key with nothing
        // beside it, so a block can follow. A line already parked or marked has '#' first and is
        // left alone, so a second call does not park it again.
        if (!v.empty() && v.front() != '#')
            lines[k] = fmt::format("{}  {}{}", prefix, kWasMarker, v);
        std::size_t end = k + 1;
        while (end < lines.size() && !(content_line(lines[end]) && indent_width(lines[end]) == 0))
            ++end;
        return std::pair{k, end};
    }
    drop_trailing_blank_lines(lines);
    // The new key line carries the marker, so a disconnect removes it too. The range returned is
    // empty, and indent_unit then answers 2.
    lines.push_back(prefix + std::string(kMarker));
    return std::pair{lines.size() - 1, lines.size()};
}

// The config after an install reads as YAML and holds the server and both hooks.
Status check_hermes_install(const std::string& text, const fs::path& path) {
    auto facts = check_yaml(text, path);
    if (!facts) return fail(fmt::format("the edit of {} would not be valid YAML", path.string()));
    // False here means that yaml-cpp does not see the entries where the line editor put them. With
    // a quoted "hooks" key earlier in the file, the editor adds a second one, but a lookup finds
    // the first.
    if (facts->ours) return {};
    return fail(fmt::format("the edit of {} would not read back", path.string()));
}

}  // namespace

Result<bool> hermes_yaml_holds_companion(const std::string& text, const fs::path& path) {
    auto facts = check_yaml(text, path);
    if (!facts) return std::unexpected(std::move(facts.error()));
    return facts->ours;
}

// A parked line is spared because it holds the user's value; unparked turns it back into its old
// form.
void drop_marker_lines(std::vector<std::string>& lines) {
    std::erase_if(lines, [](const std::string& l) { return marked(l) && !parked_at(l); });
}

namespace {

// A parked line given back: "key:" then one blank and the parked value.
std::optional<std::string> unparked(std::string_view line) {
    auto p = parked_at(line);
    if (!p) return std::nullopt;
    // *p is the key's length plus 3, so this takes the key with its colon: for "hooks" 8 - 3 + 1 =
    // 6 characters, "hooks:".
    const std::string key(line.substr(0, *p - 3 + 1));
    return key + " " + std::string(trim(line.substr(*p + kWasMarker.size())));
}

}  // namespace

// install_hermes runs this first, so each install starts from the user's own lines and replaces
// the earlier entries. The count before and after shows whether marked lines went.
bool hermes_restore_lines(std::vector<std::string>& lines) {
    const std::size_t before = lines.size();
    drop_marker_lines(lines);
    bool changed = lines.size() != before;
    for (auto& line : lines) {
        if (auto restored = unparked(line)) {
            line = std::move(*restored);
            changed = true;
        }
    }
    return changed;
}

// The name must stand on a line the install wrote, so a pre_approval_request of the user's own
// does not show as linked.
bool has_quenlo_marker(std::string_view text, std::string_view needle) {
    for (const auto& line : split_config_lines(text))
        if ((marked(line) || parked_at(line)) && line.find(needle) != std::string::npos)
            return true;
    return false;
}

// The order of the folders is their rank: the first that has a config.yaml is used and the rest
// are not looked at.
std::optional<fs::path> find_hermes_config(const std::vector<fs::path>& folders) {
    for (const auto& f : folders)
        if (path_exists(f / "config.yaml")) return f / "config.yaml";
    return std::nullopt;
}

std::optional<fs::path> hermes_config_path() {
    std::vector<fs::path> folders;
    // With QUENLO_HOME set, its .hermes folder is the sole candidate, so HERMES_HOME and
    // LOCALAPPDATA cannot lead the edit to a file outside that home.
    if (auto home = env("QUENLO_HOME")) {
        folders.push_back(fs::path(*home) / ".hermes");
    } else {
        if (auto h = env("HERMES_HOME")) folders.push_back(*h);
        if (auto l = env("LOCALAPPDATA")) folders.push_back(fs::path(*l) / "hermes");
        if (auto home = agent_home_dir()) folders.push_back(*home / ".hermes");
    }
    return find_hermes_config(folders);
}

bool hermes_installed() { return hermes_config_path().has_value(); }

Result<Sentences> install_hermes(std::string_view key, std::uint16_t port) {
    auto companion = companion_path();
    if (!companion) return std::unexpected(std::move(companion.error()));
    auto path = hermes_config_path();
    if (!path) return fail("Hermes Agent's config.yaml wasn't found.");
    remove_stale_temp(*path);
    auto text = read_agent_text(*path);
    if (!text) return std::unexpected(std::move(text.error()));
    const std::string original = *text ? (*text)->text : std::string();
    const bool bom = *text && (*text)->form.bom;
    // Checked before anything is edited, so an error in the user's own YAML is reported with its
    // line and not as a failed edit.
    if (auto ok = check_yaml(original, *path); !ok) return std::unexpected(std::move(ok.error()));
    std::vector<std::string> lines = split_config_lines(original);
    hermes_restore_lines(lines);

    const std::string exe = forward_slashes(companion->string());
    const std::string command = shell_word(exe, exe) + " --hermes-hook";
    auto pad = [](std::size_t n) { return std::string(n, ' '); };
    auto mark = [](std::string s) { return s + std::string(kMarker); };

    auto servers = hermes_mark_key(lines, "mcp_servers", *path);
    if (!servers) return std::unexpected(std::move(servers.error()));
    {
        auto [k, end] = *servers;
        const std::size_t u = indent_unit(lines, k + 1, end);
        const std::vector<std::string> block = {
            mark(pad(u) + "quenlo:"),
            mark(pad(2 * u) + "command: " + yaml_quote(exe)),
            mark(pad(2 * u) + "args: [\"--mcp\"]"),
            mark(pad(2 * u) + "env:"),
            mark(pad(3 * u) + fmt::format("QUENLO_PORT: \"{}\"", port)),
            mark(pad(3 * u) + "QUENLO_KEY: " + yaml_quote(key)),
        };
        // The block goes right under the key, ahead of the user's own servers. From here on `k`
        // and `end` no longer fit the lines, so the loop below asks hermes_mark_key again on each
        // pass.
        lines.insert(lines.begin() + std::ptrdiff_t(k + 1), block.begin(), block.end());
    }
    for (std::string_view event : {"pre_approval_request", "on_human_input_request"}) {
        auto hooks = hermes_mark_key(lines, "hooks", *path);
        if (!hooks) return std::unexpected(std::move(hooks.error()));
        auto [k, end] = *hooks;
        const std::size_t u = indent_unit(lines, k + 1, end);
        // The event has to stand at the same depth as the other children of hooks; the same name
        // deeper in the block is something else.
        const std::string l = pad(u) + std::string(event) + ":";
        std::optional<std::size_t> found;
        for (std::size_t j = k + 1; j < end && !found; ++j) {
            if (std::string(trim_end(lines[j])) == l)
                found = j;
            else if (lines[j].starts_with(l + " ")) {
                // An event holding an inline value would get entries under a key with a value.
                auto rest = trim(std::string_view(lines[j]).substr(l.size()));
                if (!rest.empty() && rest.front() != '#')
                    return fail(fmt::format("{} has a {} value Tallowby can't safely change",
                                            path->string(), event));
                found = j;
            }
        }
        if (found) {
            // Items of one YAML list must share their indentation, so the first line with content
            // below the event sets it. Two more than the event's own is used when nothing follows
            // in the block.
            std::size_t e = u + 2;
            for (std::size_t i = *found + 1; i < end; ++i)
                if (content_line(lines[i])) {
                    e = indent_width(lines[i]);
                    break;
                }
            const std::vector<std::string> entry = {
                mark(pad(e) + "- command: " + yaml_quote(command)),
                mark(pad(e) + "  timeout: 10"),
            };
            // The new item goes before the user's items. The event's own line is the user's and
            // gets no marker, so it stays after a disconnect.
            lines.insert(lines.begin() + std::ptrdiff_t(*found + 1), entry.begin(), entry.end());
        } else {
            // Here the event's line is new and is marked as well, so a disconnect takes all three
            // lines and leaves no empty event behind.
            const std::vector<std::string> entry = {
                mark(l),
                mark(pad(u) + "  - command: " + yaml_quote(command)),
                mark(pad(u) + "    timeout: 10"),
            };
            lines.insert(lines.begin() + std::ptrdiff_t(end), entry.begin(), entry.end());
        }
    }
    const std::string out = join_config_lines(lines);
    // This runs before anything is written, so an edit that went wrong leaves config.yaml and its
    // backups untouched.
    if (auto ok = check_hermes_install(out, *path); !ok)
        return std::unexpected(std::move(ok.error()));
    auto notes =
        apply_changes({FileChange{*path, in_form(out, TextForm{bom, false, false}), true}});
    if (!notes) return std::unexpected(std::move(notes.error()));
    return message_with(
        "Hermes can speak when you ask it to, and will tell you when it needs your approval or has "
        "a question. Restart Hermes and approve Tallowby's hooks when it asks.",
        *notes);
}

Result<Sentences> uninstall_hermes() {
    auto path = hermes_config_path();
    if (!path) return Sentences{};
    remove_stale_temp(*path);
    auto text = read_agent_text(*path);
    if (!text) return Sentences{left_alone(text.error())};
    if (!*text) return Sentences{};
    // The companion's lines are found by their marks alone: they go, parked values come back,
    // and every other byte stays as it was, whatever the rest of the file holds.
    const std::string& before = (*text)->text;
    EndedLines all = split_ended(before), lines;
    bool changed = false;
    for (std::size_t n = 0; n < all.size(); ++n) {
        // The same rule as in hermes_restore_lines, applied to lines that keep their own breaks,
        // so a CR LF file stays one.
        if (marked(all.text[n]) && !parked_at(all.text[n])) {
            changed = true;
            continue;
        }
        if (auto restored = unparked(all.text[n])) {
            lines.push(std::move(*restored), all.end[n]);
            changed = true;
            continue;
        }
        lines.push(std::move(all.text[n]), all.end[n]);
    }
    // Nothing of the companion's was found, so there is no write and no new backup.
    if (!changed) return Sentences{};
    const std::string out = join_ended(lines, (*text)->form.bom);
    // A file that read as YAML must still read after the edit.
    if (check_yaml(before, *path) && !check_yaml(out, *path))
        return Sentences{left_alone(
            Error(fmt::format("the edit of {} would not be valid YAML", path->string())))};
    Sentences notes;
    std::vector<FileChange> changes;
    // `empty` is false whatever is left: the install works on a config.yaml that it found and does
    // not make one, so a disconnect rewrites the file and does not remove it.
    plan_removal(*path, out, false, changes, notes);
    if (auto ok = apply_into(changes, notes); !ok) return std::unexpected(std::move(ok.error()));
    return notes;
}

AgentLink hermes_link() {
    AgentLink link;
    auto path = hermes_config_path();
    if (!path) return link;
    auto text = read_agent_text(*path);
    if (!text || !*text) return link;
    // The marker has no colon after "quenlo", so it cannot match this by itself; the line naming
    // the server has to be there. `replies` keeps its default, as the install adds no reply hook
    // for Hermes.
    link.tool = has_quenlo_marker((*text)->text, "quenlo:");
    link.alerts = has_quenlo_marker((*text)->text, "pre_approval_request:");
    return link;
}

}  // namespace quenlo
