/*
 * Records what each sink is given and works out how much of it was heard from the position of that
 * sink's PacedQueue. An opener yields an output, the output adds a SinkRecord to the shared State
 * for each sink, and the sink reaches its record by index. Records outlive their sinks, so a test
 * can still read the log of a destroyed one. Heard counts are not updated as time passes but
 * computed when a log is read or a sink is stopped or destroyed, all under the one mutex.
 */
#include "platform/audio/test_device.h"

#include <algorithm>
#include <deque>

#include "platform/audio/paced_queue.h"

namespace quenlo::audio {

struct TestDevice::State {
    struct SinkRecord {
        explicit SinkRecord(double rate) : queue(rate) {}
        SinkLog log;
        PacedQueue queue;
        // starts, settled and log.buffers run in parallel: entry i of each belongs to the same
        // buffer, so they must grow together.
        std::vector<std::uint64_t> starts;  // timeline start of each buffer
        std::vector<bool> settled;          // heard count final (the buffer was dropped)
        bool live = true;

        // Brings the heard counts up to the play position.
        void sync() {
            std::uint64_t at = queue.position();
            for (std::size_t i = 0; i < log.buffers.size(); ++i) {
                if (settled[i]) continue;
                auto& b = log.buffers[i];
                b.heard =
                    at > starts[i] ? std::min<std::uint64_t>(at - starts[i], b.samples.size()) : 0;
            }
        }
        // Takes a last reading and then freezes it, so that later syncs skip these buffers
        // whatever the queue's position does.
        void settle() {
            sync();
            std::fill(settled.begin(), settled.end(), true);
        }
    };

    mutable std::mutex mu;
    double pace;
    bool missing = false;
    int refuse = 0;
    int opens = 0;
    // Records are only ever added, which keeps the index held by each TestSink valid.
    std::deque<SinkRecord> sinks;
};

namespace {

class TestSink final : public Sink {
  public:
    TestSink(std::shared_ptr<TestDevice::State> s, std::size_t index)
        : s_(std::move(s)), index_(index) {}
    ~TestSink() override {
        std::lock_guard lock(s_->mu);
        auto& r = record();
        r.settle();
        // Takes the sink out of advance() and finish_buffer() while its log stays readable.
        r.live = false;
        r.log.destroyed = true;
    }

    void append(std::vector<float> samples, std::uint64_t label) override {
        std::lock_guard lock(s_->mu);
        auto& r = record();
        // The size is read before the samples are moved into the log on the last line.
        r.starts.push_back(r.queue.append(samples.size()));
        r.settled.push_back(false);
        r.log.buffers.push_back({label, std::move(samples), 0});
    }
    void pause() override {
        std::lock_guard lock(s_->mu);
        record().queue.pause();
        record().log.paused = true;
    }
    void play() override {
        std::lock_guard lock(s_->mu);
        record().queue.play();
        record().log.paused = false;
    }
    void stop() override {
        std::lock_guard lock(s_->mu);
        auto& r = record();
        // Must come before the queue is stopped, so the counts reflect the position reached by
        // then. Buffers appended afterwards start unsettled and are counted as usual.
        r.settle();
        r.queue.stop();
        r.log.stopped = true;
    }
    std::size_t unfinished() override {
        std::lock_guard lock(s_->mu);
        return record().queue.unfinished();
    }

  private:
    TestDevice::State::SinkRecord& record() { return s_->sinks[index_]; }
    std::shared_ptr<TestDevice::State> s_;
    std::size_t index_;
};

class TestOutput final : public Output {
  public:
    explicit TestOutput(std::shared_ptr<TestDevice::State> s) : s_(std::move(s)) {}
    Result<std::unique_ptr<Sink>> create_sink() override {
        std::lock_guard lock(s_->mu);
        // A refused call uses up one refusal and leaves no record: after refuse_sinks(2) two calls
        // fail, and the third creates the first sink.
        if (s_->refuse > 0) {
            --s_->refuse;
            return fail("test sink refused");
        }
        // The queue's rate is in samples per second: pace 2 gives twice kSampleRate, and pace 0
        // gives 0.
        s_->sinks.emplace_back(s_->pace * kSampleRate);
        return std::make_unique<TestSink>(s_, s_->sinks.size() - 1);
    }
    std::string name() const override { return "test"; }

  private:
    std::shared_ptr<TestDevice::State> s_;
};

}  // namespace

TestDevice::TestDevice(double pace) : state_(std::make_shared<State>()) { state_->pace = pace; }

std::shared_ptr<TestDevice> TestDevice::create(double pace) {
    return std::shared_ptr<TestDevice>(new TestDevice(pace));
}

OutputOpener TestDevice::opener() {
    // The opener holds the state itself, so it works after the TestDevice is gone, and it checks
    // missing on each call rather than when it was made.
    return [s = state_]() -> Result<std::unique_ptr<Output>> {
        std::lock_guard lock(s->mu);
        if (s->missing) return fail("no test device");
        ++s->opens;
        return std::make_unique<TestOutput>(s);
    };
}

void TestDevice::set_missing(bool missing) {
    std::lock_guard lock(state_->mu);
    state_->missing = missing;
}

void TestDevice::refuse_sinks(int count) {
    std::lock_guard lock(state_->mu);
    state_->refuse = count;
}

void TestDevice::advance(std::uint64_t samples) {
    std::lock_guard lock(state_->mu);
    for (auto& r : state_->sinks)
        if (r.live) r.queue.advance(samples);
}

bool TestDevice::finish_buffer() {
    std::lock_guard lock(state_->mu);
    bool any = false;
    for (auto& r : state_->sinks) {
        if (!r.live || r.queue.unfinished() == 0) continue;
        // Each sink moves by its own remainder: with its front buffer ending at 480 and its
        // position at 100, it advances 380.
        r.queue.advance(r.queue.front_end() - r.queue.position());
        any = true;
    }
    return any;
}

int TestDevice::opens() const {
    std::lock_guard lock(state_->mu);
    return state_->opens;
}

std::vector<TestDevice::SinkLog> TestDevice::sinks() const {
    std::lock_guard lock(state_->mu);
    std::vector<SinkLog> out;
    for (auto& r : state_->sinks) {
        // Counts are brought up to date just before copying, so the result is a snapshot that
        // later playback does not change.
        r.sync();
        out.push_back(r.log);
    }
    return out;
}

// Works on the snapshot from sinks(), which takes the mutex itself, so it must not be called with
// mu held. heard never exceeds the buffer's size, which keeps the end of the range inside it.
std::vector<float> TestDevice::heard() const {
    std::vector<float> out;
    for (auto& sink : sinks())
        for (auto& b : sink.buffers)
            out.insert(out.end(), b.samples.begin(),
                       b.samples.begin() + static_cast<std::ptrdiff_t>(b.heard));
    return out;
}

std::vector<std::uint64_t> TestDevice::heard_labels() const {
    std::vector<std::uint64_t> out;
    for (auto& sink : sinks())
        for (auto& b : sink.buffers)
            if (b.heard > 0) out.push_back(b.label);
    return out;
}

std::size_t TestDevice::appended_samples() const {
    std::size_t n = 0;
    for (auto& sink : sinks())
        for (auto& b : sink.buffers) n += b.samples.size();
    return n;
}

}  // namespace quenlo::audio
