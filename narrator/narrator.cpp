/*
 * Runs speech playback on a thread of its own and gives callers a handle to it. Playing, pausing,
 * stopping and shutting down travel as commands through a channel, while speed, default voice and
 * status sit in a state object shared with the thread and are accessed directly. Starting waits
 * until the thread has opened the audio output or failed to, so a returned handle had a working
 * output at that point. Destroying the handle asks the thread to shut down and waits for it.
 */
#include "narrator/narrator.h"

#include <cmath>
#include <future>
#include <system_error>

#include "narrator/worker.h"
#include "platform/system/threads.h"

namespace quenlo {
namespace {

// One space goes between neighbours, even around an empty piece: "One." and "Two." give "One.
// Two.", with the second piece starting at offset 5. No pieces give an empty text.
std::string join_pieces(const std::vector<std::string>& pieces) {
    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) text += ' ';
        text += pieces[i];
    }
    return text;
}

std::uint64_t seconds_to_samples(std::chrono::duration<double> d) {
    double samples = d.count() * audio::kSampleRate;
    // Fractions of a sample are cut off. Zero, negative and NaN durations fail the comparison and
    // give 0, since converting a negative or NaN value to an unsigned integer is undefined.
    return samples > 0 ? static_cast<std::uint64_t>(samples) : 0;
}

}  // namespace

Json play_status_json(const std::optional<PlayStatus>& status) {
    if (!status) return Json(nullptr);
    Json j = Json::object();
    j["id"] = status->id;
    j["piece"] = status->piece;
    j["pieces"] = status->pieces;
    j["started"] = status->started;
    j["paused"] = status->paused;
    return j;
}

ReportSink report_channel_sink(Sender<std::optional<ReadReport>> reports) {
    // The sink takes the sender over, so this end of the channel lives at least as long as the
    // sink.
    return [reports = std::move(reports)](std::optional<ReadReport> report) {
        reports.send(std::move(report));  // a closed channel drops it
    };
}

Result<Narrator> Narrator::start(std::shared_ptr<const Engine> engine, VoiceRef voice,
                                 std::chrono::nanoseconds pre_roll, ReportSink report_sink,
                                 PlayerOptions options) {
    auto [commands, receiver] = make_channel<PlayerCommand>();
    auto shared = std::make_shared<PlayerShared>();
    // No lock is needed yet, because the thread that shares this object has not been created.
    shared->default_voice = std::move(voice);
    // The one-time ready answer: no error, or the error the start ended with. A thread that ends
    // without answering breaks the promise.
    std::promise<std::optional<Error>> ready;
    std::future<std::optional<Error>> answer = ready.get_future();

    // The lambda is mutable because it moves its captures out and sets the promise. It copies only
    // the shared state, which the handle keeps too.
    auto body = [receiver = std::move(receiver), ready = std::move(ready), pre_roll,
                 engine = std::move(engine), shared, report_sink = std::move(report_sink),
                 options = std::move(options)]() mutable {
        platform::set_thread_name("narrator");
        try {
            // The output is opened, used and closed on this one thread. If opening throws, the
            // promise is destroyed unanswered, and start sees that as a future_error.
            auto output = options.open_output();
            if (!output) {
                ready.set_value(std::move(output.error()).context("no audio output device"));
                return;
            }
            // The answer must come before narrator_worker, or start would block until the worker
            // had returned.
            ready.set_value(std::nullopt);
            WorkerState state{std::move(receiver),
                              pre_roll,
                              std::move(engine),
                              shared,
                              std::move(*output),
                              std::move(report_sink),
                              seconds_to_samples(options.look_ahead),
                              {}};
            narrator_worker(state);
            state.output.reset();  // closes the audio output
        } catch (...) {
            // A failure the worker thread ends with is discarded; the handle sees it ended.
        }
    };
    std::thread thread;
    try {
        thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    std::optional<Error> failure;
    try {
        failure = answer.get();
    } catch (const std::future_error&) {
        // Destroying a std::thread that is still joinable terminates the program, so each failure
        // path joins first.
        thread.join();
        return fail("narrator thread died");
    }
    if (failure) {
        thread.join();  // it ends right after answering
        return std::unexpected(std::move(*failure));
    }
    return Narrator(std::move(commands), std::move(shared), std::move(thread));
}

Narrator::~Narrator() {
    // A handle whose thread has been moved away has nothing to stop.
    if (!worker_.joinable()) return;
    // The request has to precede the join, which blocks until the worker returns.
    commands_.send(PlayerCommand{PlayerCommand::Shutdown{}});
    worker_.join();
}

bool Narrator::send(PlayerCommand command) const { return commands_.send(std::move(command)); }

// The result tells only how sending the command went, not whether the text was spoken.
bool Narrator::speak(std::uint64_t id, std::vector<std::string> pieces,
                     std::optional<std::string> meta) const {
    ReadJob job;
    // The text is joined before the pieces are moved into the job; the other way round it would
    // come out empty.
    job.text = join_pieces(pieces);
    job.pieces = std::move(pieces);
    job.meta = std::move(meta);
    job.id = id;
    return send(PlayerCommand{PlayerCommand::Play{std::move(job)}});
}

// Each part fills one slot in both lists, so voices[i] belongs to pieces[i]; speak leaves the
// voices of its job unset.
bool Narrator::speak_cast(std::uint64_t id, std::vector<std::pair<std::string, VoiceRef>> parts,
                          std::optional<std::string> meta) const {
    std::vector<std::string> pieces;
    std::vector<VoiceRef> voices;
    for (auto& [text, voice] : parts) {
        pieces.push_back(std::move(text));
        voices.push_back(std::move(voice));
    }
    ReadJob job;
    job.text = join_pieces(pieces);
    job.pieces = std::move(pieces);
    job.voices = std::move(voices);
    job.meta = std::move(meta);
    job.id = id;
    return send(PlayerCommand{PlayerCommand::Play{std::move(job)}});
}

bool Narrator::stop() const { return send(PlayerCommand{PlayerCommand::Stop{}}); }

bool Narrator::set_paused(bool paused) const {
    return send(PlayerCommand{PlayerCommand::Pause{paused}});
}

// The copy returned is made while the lock is held. last_end locks separately, so the worker may
// change things between the two calls.
std::optional<PlayStatus> Narrator::status() const {
    std::lock_guard lock(shared_->status_mu);
    return shared_->status;
}

std::optional<JobEnd> Narrator::last_end() const {
    std::lock_guard lock(shared_->status_mu);
    return shared_->last_end;
}

bool Narrator::is_speaking() const { return shared_->speaking.load(); }

// The speed bypasses the command channel. Infinite values are clamped to the nearer limit.
void Narrator::set_speed(float speed) const {
    // A speed that is not a number leaves the normal speed rather than an undefined one.
    float stored = std::isnan(speed) ? 1.0f : std::clamp(speed, kMinSpeed, kMaxSpeed);
    shared_->speed.store(stored);
}

float Narrator::speed() const { return shared_->speed.load(); }

// This too bypasses the channel, so the change is not ordered against commands already sent.
void Narrator::set_voice(VoiceRef voice) const {
    std::lock_guard lock(shared_->voice_mu);
    shared_->default_voice = std::move(voice);
}

}  // namespace quenlo
