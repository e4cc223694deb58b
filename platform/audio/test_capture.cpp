/*
 * Hands out a fake capture host, device and stream that share one State through a shared_ptr, so
 * the controlling TestCapture and the audio objects can be destroyed in any order. Settings are
 * read when each step runs: finding the device, asking its configuration, building, playing.
 * Playing publishes the stream's callbacks in State, where the script thread and the test's own
 * calls find them; destroying the stream withdraws them. Two mutexes split the state: mu covers
 * settings and counters, deliver_mu the callbacks and their flags, and the two are not held
 * together.
 */
#include "platform/audio/test_capture.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quenlo::audio {

struct TestCapture::State {
    mutable std::mutex mu;
    // Paired with mu and shared by all streams of this State, so a wake-up may concern another
    // stream and waits need a predicate.
    std::condition_variable cv;
    InputConfig config;
    bool missing = false;
    std::string config_error, build_error, play_error;
    std::vector<std::vector<std::byte>> script;
    std::chrono::milliseconds interval{0};
    int built = 0;
    int closed = 0;
    InputConfig last_config;

    // The playing stream's callbacks. `deliver_mu` is held for every call into them, so manual and
    // scripted deliveries never overlap and none runs after the stream has closed.
    std::mutex deliver_mu;
    bool live = false;
    bool script_done = false;
    // Runs with deliver_mu held, so a callback must not call deliver, report_error or playing, nor
    // destroy its stream: each of these locks deliver_mu again.
    InputCallback data;
    StreamErrorCallback error;
};

namespace {

using State = TestCapture::State;

class TestInputStream final : public InputStream {
  public:
    TestInputStream(std::shared_ptr<State> s, InputCallback data, StreamErrorCallback error)
        : s_(std::move(s)), data_(std::move(data)), error_(std::move(error)) {}

    ~TestInputStream() override {
        {
            std::lock_guard lock(s_->mu);
            // Set under mu so that run() cannot test the flag, miss the notify that follows and
            // then sleep out its whole interval.
            stop_ = true;
        }
        s_->cv.notify_all();
        // Joined before deliver_mu is taken: the script thread may need that mutex to finish its
        // current block, and joining while holding it would deadlock.
        if (thread_.joinable()) thread_.join();
        {
            std::lock_guard deliver(s_->deliver_mu);
            // A stream that never got through play() has published nothing, so it leaves the
            // shared callbacks alone.
            if (playing_) {
                s_->live = false;
                s_->data = nullptr;
                s_->error = nullptr;
            }
        }
        std::lock_guard lock(s_->mu);
        ++s_->closed;
        s_->cv.notify_all();
    }

    // A configured failure returns before anything is published, so the stream stays silent. Call
    // it at most once per stream when a script is set, because assigning to a thread that is still
    // joinable ends the process.
    Status play() override {
        std::vector<std::vector<std::byte>> script;
        std::chrono::milliseconds interval;
        {
            std::lock_guard lock(s_->mu);
            if (!s_->play_error.empty()) return fail(s_->play_error);
            // Copied, so a later script() call affects the next stream to play and not this one.
            script = s_->script;
            interval = s_->interval;
        }
        {
            std::lock_guard deliver(s_->deliver_mu);
            s_->live = true;
            // With no script there is nothing to wait for, so it counts as delivered at once.
            s_->script_done = script.empty();
            s_->data = data_;
            s_->error = error_;
            playing_ = true;
        }
        s_->cv.notify_all();
        // The thread starts only after the callbacks are in place, so its first block finds them.
        if (!script.empty())
            thread_ = std::thread(
                [this, script = std::move(script), interval] { run(script, interval); });
        return {};
    }

  private:
    // Each deadline is counted from the previous deadline, not from the end of the last callback,
    // so delays do not add up. With an interval of 10 ms, blocks are due 10, 20 and 30 ms after
    // the start; if the first callback takes 15 ms, the second block follows at 25 and the third
    // is still due at 30.
    void run(const std::vector<std::vector<std::byte>>& script,
             std::chrono::milliseconds interval) {
        auto next = std::chrono::steady_clock::now();
        for (const auto& block : script) {
            next += interval;
            {
                std::unique_lock lock(s_->mu);
                // True only when the stream is being destroyed; reaching the deadline returns
                // false and the block goes out. A zero interval does not sleep but still checks
                // stop_ before each block.
                if (s_->cv.wait_until(lock, next, [&] { return stop_; })) return;
            }
            std::lock_guard deliver(s_->deliver_mu);
            if (s_->data) s_->data(block);
        }
        {
            std::lock_guard deliver(s_->deliver_mu);
            // A stream destroyed partway returns earlier, so its script never counts as done.
            s_->script_done = true;
        }
        s_->cv.notify_all();
    }

    std::shared_ptr<State> s_;
    InputCallback data_;
    StreamErrorCallback error_;
    bool stop_ = false;  // under s_->mu
    bool playing_ = false;
    std::thread thread_;
};

class TestInputDevice final : public InputDevice {
  public:
    explicit TestInputDevice(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::string name() const override { return "test"; }
    Result<InputConfig> default_input_config() override {
        std::lock_guard lock(s_->mu);
        if (!s_->config_error.empty()) return fail(s_->config_error);
        return s_->config;
    }
    // A refused build changes neither the count nor the last configuration. The requested
    // configuration is recorded as given, without comparing it with the device's own.
    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                            InputCallback data,
                                                            StreamErrorCallback error) override {
        std::lock_guard lock(s_->mu);
        if (!s_->build_error.empty()) return fail(s_->build_error);
        ++s_->built;
        s_->last_config = config;
        return std::unique_ptr<InputStream>(
            std::make_unique<TestInputStream>(s_, std::move(data), std::move(error)));
    }

  private:
    std::shared_ptr<State> s_;
};

class TestCaptureHost final : public CaptureHost {
  public:
    explicit TestCaptureHost(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::unique_ptr<InputDevice> default_input_device() override {
        std::lock_guard lock(s_->mu);
        if (s_->missing) return nullptr;
        return std::make_unique<TestInputDevice>(s_);
    }
    std::string name() const override { return "test"; }

  private:
    std::shared_ptr<State> s_;
};

}  // namespace

// No lock is needed, as nothing else can reach the new state yet.
TestCapture::TestCapture(InputConfig config) : state_(std::make_shared<State>()) {
    state_->config = config;
}

std::shared_ptr<TestCapture> TestCapture::create(InputConfig config) {
    // The constructor is private, which rules out make_shared here.
    return std::shared_ptr<TestCapture>(new TestCapture(config));
}

std::shared_ptr<CaptureHost> TestCapture::host() {
    return std::make_shared<TestCaptureHost>(state_);
}

void TestCapture::set_missing(bool missing) {
    std::lock_guard lock(state_->mu);
    state_->missing = missing;
}

void TestCapture::set_config(InputConfig config) {
    std::lock_guard lock(state_->mu);
    state_->config = config;
}

void TestCapture::fail_config(std::string error) {
    std::lock_guard lock(state_->mu);
    state_->config_error = std::move(error);
}

void TestCapture::fail_build(std::string error) {
    std::lock_guard lock(state_->mu);
    state_->build_error = std::move(error);
}

void TestCapture::fail_play(std::string error) {
    std::lock_guard lock(state_->mu);
    state_->play_error = std::move(error);
}

void TestCapture::script(std::vector<std::vector<std::byte>> blocks,
                         std::chrono::milliseconds interval) {
    std::lock_guard lock(state_->mu);
    state_->script = std::move(blocks);
    state_->interval = interval;
}

// Runs the callback on the calling thread and returns after it has finished, waiting first for any
// scripted block in progress.
bool TestCapture::deliver(std::span<const std::byte> block) {
    std::lock_guard deliver(state_->deliver_mu);
    if (!state_->live || !state_->data) return false;
    state_->data(block);
    return true;
}

bool TestCapture::report_error(const std::string& error) {
    std::lock_guard deliver(state_->deliver_mu);
    if (!state_->live || !state_->error) return false;
    state_->error(error);
    return true;
}

bool TestCapture::wait_playing(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (playing()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look covers a change during the final sleep, and gives a zero timeout a single
    // check.
    return playing();
}

bool TestCapture::wait_script_done(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto done = [&] {
        std::lock_guard deliver(state_->deliver_mu);
        // live is needed as well because script_done keeps its value after a stream closes, and
        // would otherwise answer for the earlier stream.
        return state_->live && state_->script_done;
    };
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

int TestCapture::streams_built() const {
    std::lock_guard lock(state_->mu);
    return state_->built;
}

int TestCapture::streams_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
}

bool TestCapture::playing() const {
    std::lock_guard deliver(state_->deliver_mu);
    return state_->live;
}

InputConfig TestCapture::last_stream_config() const {
    std::lock_guard lock(state_->mu);
    return state_->last_config;
}

}  // namespace quenlo::audio
