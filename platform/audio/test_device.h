// A device for tests: an Output whose sinks keep every buffer appended to them, with its label, and
// play them by the clock at a chosen pace or only when the test says so. The test reads back what
// each sink was given, what of it was heard, and whether it was paused or stopped; it can also make
// the device missing, so opening it fails, or make sink creation fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/output.h"

namespace quenlo::audio {

class TestDevice {
  public:
    struct BufferLog {
        std::uint64_t label = 0;
        std::vector<float> samples;
        std::uint64_t heard = 0;  // leading samples of the buffer that have played
    };
    struct SinkLog {
        std::vector<BufferLog> buffers;
        bool paused = false;   // as it is now
        bool stopped = false;  // stop() was called at least once
        bool destroyed = false;
    };

    // `pace`: multiple of real time at which sinks play (1: real time); 0: only advance() plays.
    static std::shared_ptr<TestDevice> create(double pace);

    // Opens an Output on this device; fails with "no test device" while the device is missing.
    OutputOpener opener();
    void set_missing(bool missing);
    // The next `count` create_sink calls fail with "test sink refused".
    void refuse_sinks(int count);

    // Plays `samples` more of every live sink, paused or not (manual pacing).
    void advance(std::uint64_t samples);
    // Plays the live sinks to the end of their first unfinished buffer; false when none has one.
    bool finish_buffer();

    int opens() const;  // successful openings
    std::vector<SinkLog> sinks() const;
    // Every heard sample of every sink, in order of sinks and buffers.
    std::vector<float> heard() const;
    // Labels of the buffers that were heard at least in part, in order.
    std::vector<std::uint64_t> heard_labels() const;
    // Samples appended to all sinks together.
    std::size_t appended_samples() const;

    struct State;  // shared with the sinks

  private:
    explicit TestDevice(double pace);
    std::shared_ptr<State> state_;
};

}  // namespace quenlo::audio
