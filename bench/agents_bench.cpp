// One connect and disconnect of each agent on large files of its own: a 1 MB Claude Code
// settings.json, a 5,000-line config.toml and config.yaml, and Cursor's and the Claude app's JSON
// files of the same size. No `claude` is on PATH, so Claude Code's command line fails at once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "apps/studio/src/agents/connect.h"
#include "base/json.h"
#include "platform/system/memory.h"
#include "platform/system/threads.h"

namespace quenlo {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "qn-" + std::string(48, 'c');

void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// About 1 MB of JSON with a hooks object the user filled.
std::string big_json(bool hooks) {
    std::string out = "{\n";
    if (hooks)
        out += R"(  "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "mine"}]}]},)"
               "\n";
    out += R"(  "mcpServers": {"a": {"command": "a"}},)"
           "\n";
    for (int i = 0; out.size() < (1u << 20); ++i)
        out += fmt::format("  \"key{}\": {{\"text\": \"{}\", \"n\": {}}},\n", i,
                           std::string(40, 'x'), i);
    out += "  \"last\": true\n}\n";
    return out;
}

std::string big_toml() {
    std::string out = "model = \"o3\"\nnotify = [\"notify-send\", \"Codex\"]\n";
    for (int i = 0; i < 1000; ++i)
        out += fmt::format("\n[profile{}]\nname = \"p{}\"\nvalue = {}\n# note {}\n", i, i, i, i);
    return out;  // 5,002 lines
}

std::string big_yaml(std::size_t round = 0) {
    std::string out =
        fmt::format("model: x{}\nmcp_servers:\n  other:\n    command: y\nhooks:\n", round);
    for (int i = 0; i < 1249; ++i)
        out += fmt::format("  event{}:\n    - command: c{}\n      timeout: 1\n  # note\n", i, i);
    return out;
}

struct Home {
    Home() {
        // The heap as the program sets it at its start, where a connect runs.
        platform::tune_heap_for_audio();
        root = fs::temp_directory_path() / fmt::format("agents_bench_{}", getpid());
        fs::remove_all(root);
        setenv("QUENLO_HOME", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        setenv("PATH", "/nonexistent", 1);
        auto exe = platform::current_executable();
        put(exe->parent_path() / "quenlo-say", "#!/bin/sh\n");
        put(root / ".claude" / "settings.json", big_json(true));
        put(root / ".codex" / "config.toml", big_toml());
        put(root / ".cursor" / "mcp.json", big_json(false));
        put(root / ".cursor" / "hooks.json", big_json(true));
        put(root / "AppData" / "Roaming" / "Claude" / "claude_desktop_config.json",
            big_json(false));
        put(root / ".hermes" / "config.yaml", big_yaml());
    }
    ~Home() { fs::remove_all(root); }
    fs::path root;
};

Home& home() {
    static Home h;
    return h;
}

// Backups pile up one per second; they are cleared between rounds.
void clear_backups() {
    for (const auto& e : fs::recursive_directory_iterator(home().root))
        if (e.path().filename().string().find(".quenlo-backup-") != std::string::npos)
            fs::remove(e.path());
}

// config.yaml differs in each round: the Hermes check remembers the texts yaml-cpp accepted, and a
// disconnect that restores the connect's starting text finds it there; an unchanged file would
// find every text there and time no parse at all.
void fresh_yaml(std::size_t round) {
    put(home().root / ".hermes" / "config.yaml", big_yaml(round));
}

template <Result<Sentences> (*Install)(std::string_view, std::uint16_t),
          Result<Sentences> (*Uninstall)(), bool kFreshYaml = false>
void BM_ConnectRoundTrip(benchmark::State& state) {
    home();
    std::size_t round = 0;
    for (auto _ : state) {
        if constexpr (kFreshYaml) {
            state.PauseTiming();
            fresh_yaml(++round);
            state.ResumeTiming();
        }
        auto in = Install(kKey, 47821);
        auto out = Uninstall();
        if (!in || !out) {
            state.SkipWithError((in ? out.error() : in.error()).chain().c_str());
            break;
        }
        state.PauseTiming();
        clear_backups();
        state.ResumeTiming();
    }
}

// The strict reader and the pretty writer alone on the 1 MB settings.json.
void BM_JsonRead(benchmark::State& state) {
    const std::string text = big_json(true);
    for (auto _ : state) {
        auto v = parse_json(text);
        if (!v) {
            state.SkipWithError(v.error().chain().c_str());
            break;
        }
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMillisecond);

void BM_JsonWrite(benchmark::State& state) {
    const std::string text = big_json(true);
    const Json value = *parse_json(text);
    std::size_t size = 0;
    for (auto _ : state) {
        auto out = write_json(value, true);
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ConnectRoundTrip<install_claude_code, uninstall_claude_code>)
    ->Name("BM_ConnectRoundTrip/claude")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectRoundTrip<install_claude_app, uninstall_claude_app>)
    ->Name("BM_ConnectRoundTrip/claude-app")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectRoundTrip<install_codex, uninstall_codex>)
    ->Name("BM_ConnectRoundTrip/codex")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectRoundTrip<install_cursor, uninstall_cursor>)
    ->Name("BM_ConnectRoundTrip/cursor")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectRoundTrip<install_hermes, uninstall_hermes, true>)
    ->Name("BM_ConnectRoundTrip/hermes")
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenlo

BENCHMARK_MAIN();
