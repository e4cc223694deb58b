// The bookkeeping of a sink that plays by the clock: buffers are lengths on one timeline, and a
// play position moves through them at a given rate while the sink plays and audio remains. Time
// spent paused or with nothing left to play does not count. Used by the null device, the test
// device and a PulseAudio sink whose server went away. Not thread-safe; the owner locks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace quenlo::audio {

class PacedQueue {
  public:
    using clock = std::chrono::steady_clock;

    // `rate`: samples played per second of the steady clock; 0 plays only through advance().
    explicit PacedQueue(double rate) : rate_(rate), last_(clock::now()) {}

    // Queues a buffer of `samples` samples; returns its start on the timeline.
    std::uint64_t append(std::uint64_t samples) {
        update();
        std::uint64_t start = total_;
        total_ += samples;
        if (samples > 0) ends_.push_back(total_);
        return start;
    }
    void pause() {
        update();
        playing_ = false;
    }
    void play() {
        update();
        playing_ = true;
    }
    // Drops what remains: the position jumps to the end of the timeline.
    void stop() {
        update();
        position_ = static_cast<double>(total_);
        ends_.clear();
    }
    // Plays `samples` more at once (whether playing or paused), within what remains.
    void advance(std::uint64_t samples) {
        update();
        position_ = std::min(static_cast<double>(total_), position_ + static_cast<double>(samples));
        drop_finished();
    }
    std::size_t unfinished() {
        update();
        return ends_.size();
    }
    // Samples heard so far on the timeline.
    std::uint64_t position() {
        update();
        return static_cast<std::uint64_t>(position_);
    }
    std::uint64_t total() const { return total_; }
    bool playing() const { return playing_; }
    // End of the first unfinished buffer, or the end of the timeline.
    std::uint64_t front_end() {
        update();
        return ends_.empty() ? total_ : ends_.front();
    }

  private:
    void update() {
        auto now = clock::now();
        if (playing_ && rate_ > 0) {
            double elapsed = std::chrono::duration<double>(now - last_).count();
            position_ = std::min(static_cast<double>(total_), position_ + elapsed * rate_);
        }
        last_ = now;
        drop_finished();
    }
    void drop_finished() {
        while (!ends_.empty() && static_cast<double>(ends_.front()) <= position_) ends_.pop_front();
    }

    double rate_;
    clock::time_point last_;
    bool playing_ = true;
    double position_ = 0;
    std::uint64_t total_ = 0;
    std::deque<std::uint64_t> ends_;
};

}  // namespace quenlo::audio
