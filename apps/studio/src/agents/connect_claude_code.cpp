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

Result<fs::path> claude_code_settings_path() {
    auto home = agent_home_dir();
    if (!home) return std::unexpected(std::move(home.error()));
    return *home / ".claude" / "settings.json";
}

namespace {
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
    options.time_limit = claude_cli_time_limit();
    options.environment = {{"HOME", home->string()}, {"USERPROFILE", home->string()}};
    // `claude` is a script that starts other programs: the limit ends them all.
    options.own_group = true;
    auto run = platform::run_captured(argv, 1u << 20, options);
    if (!run) return fail("claude command not found");
    using End = platform::CapturedRun::End;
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
    std::string message = text(run->err);
    if (message.empty()) message = text(run->out);
    return fail(message);
}

Result<Sentences> install_claude_code(std::string_view key, std::uint16_t port) {
    auto companion = companion_path();
    if (!companion) return std::unexpected(std::move(companion.error()));
    auto path = claude_code_settings_path();
    if (!path) return std::unexpected(std::move(path.error()));
    remove_stale_temp(*path);
    auto settings = read_json_doc(*path);
    if (!settings) return std::unexpected(std::move(settings.error()));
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
    auto notes =
        apply_changes({FileChange{*path, json_text(settings->value, settings->form), false}});
    if (!notes) return std::unexpected(std::move(notes.error()));
    (void)run_claude_cli({"mcp", "remove", "--scope", "user", "quenlo"});
    auto added = run_claude_cli({"mcp", "add", "--scope", "user", "quenlo", "-e",
                                 fmt::format("QUENLO_PORT={}", port), "-e",
                                 fmt::format("QUENLO_KEY={}", key), "--", exe, "--mcp"});
    if (added)
        return message_with(
            "Claude Code will read its replies, tell you when it needs permission or has a "
            "question, and can speak when you ask it to.",
            *notes);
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
    auto state = read_json_file(path->parent_path().parent_path() / ".claude.json");
    link.tool = state && has_value_at(*state, "mcpServers", "quenlo");
    return link;
}

}  // namespace quenlo
