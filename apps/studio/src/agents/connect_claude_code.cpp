// Claude Code: the companion's hooks in ~/.claude/settings.json, its MCP server through the
// `claude` command.
#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "apps/studio/src/agents/agent_files.h"
#include "apps/studio/src/agents/connect.h"
#include "apps/studio/src/agents/connect_shared.h"
#include "base/utf.h"
#include "platform/system/process.h"

namespace quenlo {

namespace fs = std::filesystem;

// Connects Claude Code in two steps with separate outcomes: hooks merged into its settings file,
// and an MCP server registered by running the claude command. Install applies the settings first,
// so a failing command still leaves the hooks working and is reported inside the success message.
// Uninstall runs both steps as well, and returns a settings error after the command has had its
// turn. The link check reads the resulting files and doesn't run the command. The time limit for
// the command is shared, process-wide state.
Result<fs::path> claude_code_settings_path() {
    ASSIGN_OR_RETURN(auto home, agent_home_dir());
    return home / ".claude" / "settings.json";
}

namespace {
// Atomic, so the limit can be set on one thread while another starts a command. run_claude_cli
// reads it once per run, and a later change doesn't affect a run already started.
std::atomic<std::chrono::milliseconds::rep> claude_limit_ms{60'000};
}  // namespace

std::chrono::milliseconds claude_cli_time_limit() {
    return std::chrono::milliseconds(claude_limit_ms.load());
}

void set_claude_cli_time_limit(std::chrono::milliseconds limit) {
    claude_limit_ms.store(limit.count());
}

Status run_claude_cli(const std::vector<std::string>& args) {
    ASSIGN_OR_RETURN(auto home, agent_home_dir());
    std::vector<std::string> argv = {"claude"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOptions options;
    options.no_input = true;
    options.time_limit = claude_cli_time_limit();
    // Both home variables point at the folder the settings path is built from, so the command and
    // the hook edit work on the same user's files.
    options.environment = {{"HOME", home.string()}, {"USERPROFILE", home.string()}};
    // `claude` is a script that starts other programs: the limit ends them all.
    options.own_group = true;
    auto run = platform::run_captured(argv, 1u << 20, options);
    if (!run) return fail("claude command not found");
    using End = platform::CapturedRun::End;
    // The limit is held in milliseconds and shown in seconds: 60000 gives "60 seconds" and 1500
    // gives "1.5 seconds".
    if (run->end == End::timed_out)
        return fail(fmt::format("claude took longer than {:g} seconds",
                                double(options.time_limit.count()) / 1000.0));
    if (run->end == End::exited && run->exit_code == 0) return {};
    auto text = [](const std::string& bytes) {
        std::string s;
        std::size_t i = 0;
        while (i < bytes.size()) append_utf8(s, next_char(bytes, i));
        return std::string(trim(s));
    };
    // Standard error is preferred, with standard output used when it is blank. Both can be blank,
    // so callers must expect an empty message.
    std::string message = text(run->err);
    if (message.empty()) message = text(run->out);
    return fail(message);
}

Result<Sentences> install_claude_code(std::string_view key, std::uint16_t port) {
    ASSIGN_OR_RETURN(auto companion, companion_path());
    ASSIGN_OR_RETURN(auto path, claude_code_settings_path());
    remove_stale_temp(path);
    ASSIGN_OR_RETURN(auto settings, read_json_doc(path));
    const std::string exe = companion.string();
    const std::string command = shell_word(exe, toml_quote(exe)) + " --claude-hook";
    RETURN_IF_ERROR(merge_hooks(settings.value, command,
                                {{"Stop", std::nullopt},
                                 {"Notification", std::nullopt},
                                 {"PermissionRequest", std::nullopt},
                                 {"PreToolUse", std::string("AskUserQuestion")}}),
                    fmt::format("{} has an unexpected format", path.string()));
    ASSIGN_OR_RETURN(
        auto notes,
        apply_changes({FileChange{path, json_text(settings.value, settings.form), false}}));
    (void)run_claude_cli({"mcp", "remove", "--scope", "user", "quenlo"});
    // The words after "--" are the server's own command line, which keeps --mcp from being taken
    // as an option of claude itself.
    auto added = run_claude_cli({"mcp", "add", "--scope", "user", "quenlo", "-e",
                                 fmt::format("QUENLO_PORT={}", port), "-e",
                                 fmt::format("QUENLO_KEY={}", key), "--", exe, "--mcp"});
    if (added)
        return message_with(
            "Claude Code will read its replies, tell you when it needs permission or has a "
            "question, and can speak when you ask it to.",
            notes);
    // The message is quoted in the middle of a sentence, so it is cut to its first line: "no
    // access\r\nsee log" becomes "no access". An empty result gets a stock reason.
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
        notes);
}

Result<Sentences> uninstall_claude_code() {
    ASSIGN_OR_RETURN(auto path, claude_code_settings_path());
    remove_stale_temp(path);
    Sentences notes;
    std::vector<FileChange> changes;
    if (auto settings = read_json_doc(path, true); !settings)
        notes.push_back(left_alone(settings.error()));
    else if (remove_companion_hooks(settings->value))
        plan_removal(path, json_text(settings->value, settings->form),
                     bare(settings->value, {"hooks"}), changes, notes);
    // The server goes even when the settings could not be changed.
    auto written = apply_into(changes, notes);
    (void)run_claude_cli({"mcp", "remove", "--scope", "user", "quenlo"});
    // The settings error waits until here, after the command has run.
    RETURN_IF_ERROR(written);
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
    // Two steps up from .claude/settings.json is the home folder, where .claude.json holds the
    // servers added at user scope.
    auto state = read_json_file(path->parent_path().parent_path() / ".claude.json");
    link.tool = state && has_value_at(*state, "mcpServers", "quenlo");
    return link;
}

}  // namespace quenlo
