// A private PulseAudio server for tests: started with a null sink in a fresh folder of its own and
// stopped when the object goes, plus a recorder of that sink's monitor, which holds what was
// played.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

struct pa_stream;

namespace quenlo::audio {

class PulseConnection;

class TestPulseServer {
  public:
    static constexpr const char* kSinkName = "quenlo_test_sink";

    // Starts `pulseaudio` and waits until it answers; fails when the program is missing or does not
    // come up within a few seconds.
    static Result<std::unique_ptr<TestPulseServer>> start();
    ~TestPulseServer();

    // The server in libpulse's notation, for PulseOptions::server.
    const std::string& server() const { return server_; }
    // The server's process, for tests that stop and continue it.
    pid_t pid() const { return pid_; }

  private:
    TestPulseServer() = default;
    Status hold_low_latency();
    std::filesystem::path dir_;
    std::shared_ptr<PulseConnection> keeper_;
    pa_stream* keeper_stream_ = nullptr;
    std::string server_;
    pid_t pid_ = -1;
};

// Records the test sink's monitor as mono float at 24 kHz on a thread of its own.
class MonitorRecorder {
  public:
    static Result<std::unique_ptr<MonitorRecorder>> start(const TestPulseServer& server);
    ~MonitorRecorder();
    // Ends the recording and returns it.
    std::vector<float> stop();

  private:
    MonitorRecorder() = default;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<float> samples_;
    void* simple_ = nullptr;
};

}  // namespace quenlo::audio
