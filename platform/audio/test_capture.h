// A capture device for tests. Its configuration, and each of the ways opening it can fail, are set
// by the test; once a stream plays, the test hands it blocks of samples, either on its own thread
// (deliver) or from a script that the device plays on a thread of its own, and can report stream
// errors. It tells how many streams were built, what configuration they asked for, and whether the
// last one is still open.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/capture.h"

namespace quenlo::audio {

class TestCapture {
  public:
    static std::shared_ptr<TestCapture> create(InputConfig config);

    std::shared_ptr<CaptureHost> host();

    // While missing, the host has no default input device.
    void set_missing(bool missing);
    void set_config(InputConfig config);
    // Each failure stays until cleared with an empty text.
    void fail_config(std::string error);
    void fail_build(std::string error);
    void fail_play(std::string error);

    // Blocks that every stream delivers from its own thread once it plays, `interval` apart
    // (zero: one right after another). Set before the stream plays.
    void script(std::vector<std::vector<std::byte>> blocks, std::chrono::milliseconds interval);

    // Delivers one block to the playing stream on the calling thread; false when none plays.
    bool deliver(std::span<const std::byte> block);
    template <class T>
    bool deliver_samples(const std::vector<T>& samples) {
        return deliver(std::as_bytes(std::span<const T>(samples)));
    }
    // Calls the playing stream's error callback; false when none plays.
    bool report_error(const std::string& error);

    // Waits until a stream plays / until the script of the playing stream is delivered.
    bool wait_playing(std::chrono::milliseconds timeout);
    bool wait_script_done(std::chrono::milliseconds timeout);

    int streams_built() const;
    int streams_closed() const;
    bool playing() const;
    InputConfig last_stream_config() const;

    struct State;

  private:
    explicit TestCapture(InputConfig config);
    std::shared_ptr<State> state_;
};

// The bytes of a block of samples, for scripts.
template <class T>
std::vector<std::byte> sample_bytes_of(const std::vector<T>& samples) {
    auto bytes = std::as_bytes(std::span<const T>(samples));
    return {bytes.begin(), bytes.end()};
}

}  // namespace quenlo::audio
