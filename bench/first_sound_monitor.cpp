// When sound first reaches a speaker, for the whole-process benchmarks (bench/desktop_window.sh):
// starts a private PulseAudio server with a null sink (the tests' own, platform/audio), holds the
// sink at 5 ms blocks, records the sink's monitor in 5 ms blocks and stamps each block with the
// wall clock as it arrives. Every program pointed at the server (PULSE_SERVER) plays into the
// same sink, so each side of a comparison is timed by the same clock at the same place.
//
// Prints "server ADDRESS" once the server is up, then for each sound after a quiet stretch
// "sound FIRST_US LOUD_US": the arrival, in microseconds of the wall clock, of the block holding
// the first sample that is not silent (|x| > 1e-4) and of the block holding the first one at
// -40 dBFS or more (|x| >= 0.01), the figure the bench calls the first sound; then "quiet US" once
// 300 ms have passed without a loud sample. Runs until its standard input closes.
// Usage: first_sound_monitor
#include <pulse/error.h>
#include <pulse/sample.h>
#include <pulse/timeval.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/audio/output.h"
#include "platform/audio/test_pulse_server.h"

namespace {

using quenlo::audio::kSampleRate;
using quenlo::audio::TestPulseServer;

constexpr std::size_t kBlock = kSampleRate / 200;  // 5 ms
constexpr float kAny = 1e-4f;
constexpr float kLoud = 0.01f;
constexpr std::size_t kQuietBlocks = 60;  // 300 ms

long long wall_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

pa_simple* open_stream(const std::string& server, pa_stream_direction_t direction,
                       const char* device, const char* name, const pa_buffer_attr& attr) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSampleRate, 1};
    int err = 0;
    pa_simple* s = pa_simple_new(server.c_str(), "first-sound", direction, device, name, &spec,
                                 nullptr, &attr, &err);
    if (!s) std::fprintf(stderr, "first_sound_monitor: %s: %s\n", name, pa_strerror(err));
    return s;
}

}  // namespace

int main() {
    auto server = TestPulseServer::start();
    if (!server) {
        std::fprintf(stderr, "first_sound_monitor: %s\n", server.error().chain().c_str());
        return 1;
    }
    const std::string address = (*server)->server();
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSampleRate, 1};
    const auto block_bytes = static_cast<std::uint32_t>(kBlock * sizeof(float));

    // A silent stream asking for 5 ms: the null sink renders in blocks as short as the lowest
    // latency asked of it, so a block of played audio reaches the monitor within 5 ms.
    pa_buffer_attr hold;
    hold.maxlength = hold.prebuf = hold.minreq = hold.fragsize = static_cast<std::uint32_t>(-1);
    hold.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(5 * PA_USEC_PER_MSEC, &spec));
    pa_simple* keeper =
        open_stream(address, PA_STREAM_PLAYBACK, TestPulseServer::kSinkName, "keeper", hold);
    pa_buffer_attr rec;
    rec.maxlength = static_cast<std::uint32_t>(-1);
    rec.fragsize = block_bytes;
    rec.tlength = rec.prebuf = rec.minreq = static_cast<std::uint32_t>(-1);
    const std::string monitor = std::string(TestPulseServer::kSinkName) + ".monitor";
    pa_simple* recorder = open_stream(address, PA_STREAM_RECORD, monitor.c_str(), "monitor", rec);
    if (!keeper || !recorder) return 1;

    std::printf("server %s\n", address.c_str());
    std::fflush(stdout);

    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::vector<float> block(kBlock);
        bool in_sound = false;
        long long first_any = 0;
        std::size_t quiet_blocks = kQuietBlocks;   // blocks since the last loud one
        std::size_t silent_blocks = kQuietBlocks;  // blocks since the last one that was not silent
        while (!done.load()) {
            int err = 0;
            if (pa_simple_read(recorder, block.data(), block_bytes, &err) < 0) {
                std::fprintf(stderr, "first_sound_monitor: read: %s\n", pa_strerror(err));
                break;
            }
            const long long now = wall_us();
            float peak = 0;
            for (float x : block) peak = std::max(peak, std::fabs(x));
            if (peak > kAny) {
                if (!in_sound && first_any == 0) first_any = now;
                silent_blocks = 0;
            } else if (++silent_blocks >= kQuietBlocks && !in_sound) {
                first_any = 0;  // a faint stir that never grew loud is forgotten once silent
            }
            if (peak >= kLoud) {
                if (!in_sound) {
                    std::printf("sound %lld %lld\n", first_any ? first_any : now, now);
                    std::fflush(stdout);
                    in_sound = true;
                }
                quiet_blocks = 0;
            } else if (++quiet_blocks == kQuietBlocks && in_sound) {
                std::printf("quiet %lld\n", now);
                std::fflush(stdout);
                in_sound = false;
                first_any = 0;
            }
        }
    });

    // Lives as long as the script that started it holds its standard input open.
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    done = true;
    reader.join();
    pa_simple_free(recorder);
    pa_simple_free(keeper);
    return 0;
}
