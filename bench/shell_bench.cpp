// Serving the front end: one request for /app.js and for the main page through the shell's
// resolver (lookup, brotli decompression of the whole file, policy for pages), and building the
// script that hands a batch of events to a page.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/studio/src/program/context.h"
#include "platform/shell/bridge.h"

namespace {

using namespace quenlo;

const shell::ShellConfig& config() {
    static const auto c =
        studio::shell_config(std::make_shared<const studio::AppContext>(
                                 studio::generate_context(studio::PackagedFrontEnd::packaged())),
                             false);
    return c;
}

void serve(benchmark::State& state, const char* path) {
    const auto& resolver = config().resolver;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = resolver(path);
        if (!r) state.SkipWithError("not served");
        bytes = r->bytes.size();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ServeAppJs(benchmark::State& state) { serve(state, "/app.js"); }
void BM_ServeIndex(benchmark::State& state) { serve(state, "/"); }
void BM_ServeFont(benchmark::State& state) { serve(state, "/fonts/inter.woff2"); }

void BM_EventBatchScript(benchmark::State& state) {
    std::vector<shell::Event> events;
    for (int i = 0; i < state.range(0); ++i)
        events.push_back(
            {"progress", R"({"done":)" + std::to_string(i) + R"(,"text":"Grüße </script>"})"});
    std::vector<const shell::Event*> batch;
    for (const auto& e : events) batch.push_back(&e);
    for (auto _ : state) benchmark::DoNotOptimize(shell::event_batch_script(batch));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_ServeAppJs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServeIndex)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServeFont)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventBatchScript)->Arg(1)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
