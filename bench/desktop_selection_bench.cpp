// `read_selection` timed on its own, in this process, on the real X display: the window in front
// (bench/desktop_window.sh starts the GTK test window holding a selection) is sent the copy keys
// through XTest and the clipboard is read through GTK, as the program does. The GTK main loop runs
// on the main thread, as in the program; the benchmark runs on a thread of its own, the way the
// action threads do. Every repetition starts from a clipboard holding other text, so the copy
// must change it, and checks the text read. Beside it, the reference done the same way in this
// process. Usage: desktop_selection_bench EXPECTED_TEXT
// [benchmark flags].
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "apps/studio/src/desktop/desktop_setup.h"
#include "apps/studio/src/desktop/selection.h"
#include "platform/shell/system_clipboard.h"

namespace quenlo {
namespace {

using namespace std::chrono_literals;

DesktopIo* io = nullptr;
std::string expected;

void BM_ReadSelection(benchmark::State& state) {
    const DesktopClock clock;
    for (auto _ : state) {
        state.PauseTiming();
        io->write_clipboard_text("held before the copy");
        std::this_thread::sleep_for(100ms);  // the owner change of our own write has come in
        state.ResumeTiming();
        auto text = read_selection(*io, clock);
        state.PauseTiming();
        if (!text || *text != expected) {
            state.SkipWithError(("read " + text.value_or("nothing")).c_str());
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ReadSelection)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->ReportAggregatesOnly(true);

// The reference done the same way in this process, what `xdotool key ctrl+c` and `xclip -o` do:
// the copy keys, then the clipboard read as soon as its owner changed (looked at every 1 ms),
// without the modifier wait, the pause after the change, or saving and giving back the text.
void BM_CopyThenReadReference(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        io->write_clipboard_text("held before the copy");
        std::this_thread::sleep_for(100ms);
        state.ResumeTiming();
        const std::uint64_t seq = io->clipboard_sequence();
        send_keys(*io, kCopyKeys);
        const auto deadline = std::chrono::steady_clock::now() + 700ms;
        while (io->clipboard_sequence() == seq && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ClipText text = io->read_clipboard_text();
        state.PauseTiming();
        if (text.kind != ClipText::Kind::text || text.text.find(expected) == std::string::npos) {
            state.SkipWithError(("read " + text.text).c_str());
            break;
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CopyThenReadReference)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace quenlo

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv) || argc < 2) {
        std::fputs("usage, on an X display: desktop_selection_bench EXPECTED_TEXT [flags]\n",
                   stderr);
        return 2;
    }
    quenlo::expected = argv[1];
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    quenlo::platform::SystemClipboard board;
    auto io = quenlo::system_desktop_io(board);
    quenlo::io = io.get();
    std::thread bench([] {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        g_idle_add(
            +[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    });
    gtk_main();
    bench.join();
    return 0;
}
