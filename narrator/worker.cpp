/*
 * Plays read jobs one after another on the calling thread, while a second thread per job makes the
 * audio. narrator_worker picks the next job and runs it as a Job, which starts synthesis, loops
 * over turns and tears itself down. Chunks come off a channel, pass the stretcher and then the
 * watermark, gather in pending_ and move to the sink. Pressure runs the other way: the worker
 * tells LookAhead what it has taken and still holds, and the synthesis thread waits while the sum
 * is over the bound. Play and Shutdown reach the outer loop through a PlaySlot.
 */
#include "narrator/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>

#include "voice-engine/stretch.h"
#include "voice-engine/text.h"
#include "voice-engine/watermark.h"

namespace quenlo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kPieceBytes = 200;
// Longest wait of a turn for a chunk, so commands are looked at about every 20 ms. It also bounds
// each wait in LookAhead::wait_for_room.
constexpr auto kTurn = 20ms;

// The job a Play command asked for, or the request to end the worker; taken at the top of the loop.
struct PlaySlot {
    std::optional<ReadJob> job;
    bool end = false;
};

void set_status(PlayerShared& shared, std::optional<PlayStatus> status) {
    std::lock_guard lock(shared.status_mu);
    shared.status = status;
}

VoiceRef default_voice(PlayerShared& shared) {
    std::lock_guard lock(shared.voice_mu);
    return shared.default_voice;
}

// Counts samples at 24 kHz, rounded down: 250 ms gives 0.25 * 24000 = 6000. The negated comparison
// sends zero and negative durations to 0.
std::uint64_t pre_roll_samples(std::chrono::nanoseconds pre_roll) {
    double seconds = std::chrono::duration<double>(pre_roll).count();
    double samples = seconds * 24000.0;
    if (!(samples > 0)) return 0;
    if (samples >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(samples);
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i > 0) out += ' ';
        out += parts[i];
    }
    return out;
}

// One job from its start to its end.
class Job {
  public:
    Job(WorkerState& state, ReadJob job, PlaySlot& slot)
        : st_(state), shared_(*state.shared), job_(std::move(job)), slot_(slot) {}

    // end() runs even when start() failed, because the synthesis thread may already be running and
    // must be joined before the Job is destroyed.
    void run() {
        start();
        if (!error_) {
            while (turn()) {
            }
        }
        end();
    }

  private:
    struct Pending {
        std::uint64_t piece;
        std::vector<float> samples;
    };

    void start() {
        shared_.speaking.store(true);
        t0_ = Clock::now();
        cancel_ = std::make_shared<std::atomic<bool>>(false);
        auto [tx, rx] = make_channel<SynthMessage>();
        chunks_ = std::move(rx);
        std::vector<std::string> pieces =
            job_.pieces ? *job_.pieces : chunk_strings(job_.text, kPieceBytes);
        pieces_ = pieces.size();
        if (job_.meta) report_pieces_ = pieces;
        previous_ = Clock::now();
        set_status(shared_, PlayStatus{job_.id, 0, pieces_, false, false});
        VoiceRef voice = job_.voice ? job_.voice : default_voice(shared_);
        Language hint = detect_language(job_.text);

        // Needed before the look-ahead is built: with look_ahead_samples at 24000 and a pre-roll
        // of 48000 samples, the bound becomes max(24000, 72000) = 72000. A setting of 0 leaves it
        // unbounded.
        samples_before_start_ = pre_roll_samples(st_.pre_roll);
        // The bound leaves room for the pre-roll, so a job always gets to start.
        look_ahead_ = std::make_shared<LookAhead>(
            st_.look_ahead_samples == 0
                ? 0
                : std::max(st_.look_ahead_samples, samples_before_start_ + 24000));
        try {
            synthesis_ =
                std::thread(synthesis_thread, std::move(tx), std::move(pieces), job_.voices,
                            std::move(voice), st_.engine, cancel_, hint, look_ahead_);
        } catch (const std::system_error& e) {
            error_ = Error(e.what()).context("start the synthesis thread");
            return;
        }

        auto sink = st_.output->create_sink();
        if (!sink) {
            error_ = std::move(sink.error());
            // The synthesis thread is already running. Without this, the join in end() could wait
            // for good on a full look-ahead that nobody empties.
            cancel();
            return;
        }
        sink_ = std::move(*sink);
        sink_->pause();  // nothing plays before the pre-roll
        stretcher_.emplace(shared_.speed.load());
        watermark_.emplace(st_.engine->watermarker());
    }

    void cancel() {
        cancel_->store(true);
        look_ahead_->wake();
    }

    // Stops what plays for a Play, Stop or Shutdown.
    void interrupt() {
        cancel();
        sink_->stop();
        interrupted_ = true;
    }
    // Unlike interrupt(), this leaves interrupted_ false; error_ alone marks the job as not
    // completed and makes end() print the error in place of a report. The queue is kept, so later
    // jobs still run.
    void fail_job(Error error) {
        error_ = std::move(error);
        cancel();
        sink_->stop();
    }

    // One turn of the playback loop; false ends the job.
    bool turn() {
        if (!take_command()) return false;

        auto now = Clock::now();
        std::size_t unfinished = sink_->unfinished();
        // The time since the last turn counts only if the job is unpaused and the sink still has a
        // buffer, which leaves pauses and underruns out of playing_ to within about a turn.
        if (started_ && !paused_ && unfinished >= 1) playing_ += now - previous_;
        // Moves on in every turn, counted or not; otherwise the whole length of a pause would be
        // added on resuming.
        previous_ = now;
        forget_heard(unfinished);
        if (started_) update_status(unfinished);

        bool go_on = audio();
        // Set after audio(), so that samples appended in this turn are included. Held samples are
        // counted after stretching, those in the channel before it.
        look_ahead_->set_held(pending_samples() + unheard_samples_);
        return go_on;
    }

    // A turn's first part: one command, if any. False when it ends the job.
    bool take_command() {
        auto command = st_.commands.try_recv();
        if (!command) return true;
        return std::visit(
            [&](auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, PlayerCommand::Play>) {
                    // Play replaces the current job and all that wait. The new job goes to the
                    // slot because this one must be torn down before it can start.
                    st_.queue.clear();
                    interrupt();
                    slot_.job = std::move(c.job);
                    return false;
                } else if constexpr (std::is_same_v<C, PlayerCommand::Queue>) {
                    st_.queue.push_back(std::move(c.job));
                    return true;
                } else if constexpr (std::is_same_v<C, PlayerCommand::Stop>) {
                    st_.queue.clear();
                    interrupt();
                    return false;
                } else if constexpr (std::is_same_v<C, PlayerCommand::Pause>) {
                    paused_ = c.paused;
                    // Only the sink pauses: synthesis, stretching and watermarking go on.
                    if (started_) paused_ ? sink_->pause() : sink_->play();
                    return true;
                } else {
                    interrupt();
                    slot_.end = true;  // the queue is dropped with the worker
                    return false;
                }
            },
            command->command);
    }

    // The piece being heard: the piece of the first unfinished buffer, or of the last buffer once
    // everything has played.
    void update_status(std::size_t unfinished) {
        // Buffers are taken to finish in the order they were appended, so the last k entries are
        // the unfinished ones. With appended_ = {0, 0, 1, 1} and 3 unfinished, j = 1 and piece 0
        // is heard; with 0 unfinished, k = 1 and j = 3 give piece 1.
        std::size_t n = appended_.size();
        std::size_t k = std::max<std::size_t>(unfinished, 1);
        std::size_t j = n >= k ? n - k : 0;
        if (j < n) current_piece_ = appended_[j];
        if (!status_written_ || paused_ != status_paused_ || current_piece_ != status_piece_) {
            set_status(shared_, PlayStatus{job_.id, current_piece_, pieces_, true, paused_});
            status_written_ = true;
            status_paused_ = paused_;
            status_piece_ = current_piece_;
        }
    }

    // A turn's last part: a chunk of synthesis taken in, then output. False ends the job.
    bool audio() {
        if (!synthesising_) {
            if (sink_->unfinished() == 0) return false;  // heard to its end
            std::this_thread::sleep_for(kTurn);
            return true;
        }
        RecvStatus status;
        auto message = chunks_.recv_for(kTurn, &status);
        if (!message) {
            if (status == RecvStatus::kTimeout) return true;
            return synthesis_over() && output();
        }
        if (auto* failed = std::get_if<SynthMessage::Failed>(&message->message)) {
            fail_job(std::move(failed->error));
            return false;
        }
        auto& chunk = std::get<SynthMessage::Chunk>(message->message);
        look_ahead_->taken(chunk.samples.size());
        if (!first_audio_) first_audio_ = Clock::now() - t0_;
        std::vector<float> stretched = stretcher_->push(chunk.samples);
        // The watermark is finished at each change of piece, while the stretcher runs on across
        // pieces. Going from piece 0 to 1, the tail is stored under 0 before watermark_piece_
        // becomes 1, so it keeps its order and its label.
        if (chunk.piece != watermark_piece_) {
            auto tail = watermark_->finish();
            if (!tail) {
                fail_job(std::move(tail.error()));
                return false;
            }
            add_pending(watermark_piece_, std::move(*tail));
            watermark_piece_ = chunk.piece;
        }
        auto marked = watermark_->push(stretched);
        if (!marked) {
            fail_job(std::move(marked.error()));
            return false;
        }
        add_pending(chunk.piece, std::move(*marked));
        return output();
    }

    // The chunk channel closed: the tails of the stretcher and the watermark go to pending.
    bool synthesis_over() {
        // The stretcher is emptied first because its tail still has to pass through the watermark
        // before that is finished.
        std::vector<float> tail = stretcher_->finish();
        auto marked = watermark_->push(tail);
        if (!marked) {
            fail_job(std::move(marked.error()));
            return false;
        }
        auto rest = watermark_->finish();
        if (!rest) {
            fail_job(std::move(rest.error()));
            return false;
        }
        marked->insert(marked->end(), rest->begin(), rest->end());
        add_pending(watermark_piece_, std::move(*marked));
        synthesis_time_ = Clock::now() - t0_;
        // Must be set before output() runs, which then ignores the pre-roll; a text shorter than
        // the pre-roll would otherwise never be played.
        synthesising_ = false;
        return true;
    }

    // Joins neighbouring runs of one piece, so each entry, and later each sink buffer, belongs to
    // a single piece: 480 and 240 samples of piece 0 become one entry of 720.
    void add_pending(std::uint64_t piece, std::vector<float> samples) {
        if (!pending_.empty() && pending_.back().piece == piece) {
            auto& last = pending_.back().samples;
            last.insert(last.end(), samples.begin(), samples.end());
        } else {
            pending_.push_back({piece, std::move(samples)});
        }
    }

    std::uint64_t pending_samples() const {
        std::uint64_t total = 0;
        for (auto& p : pending_) total += p.samples.size();
        return total;
    }

    // Pending audio to the sink, once the pre-roll is gathered or synthesis is over.
    bool output() {
        if (pending_.empty()) return true;
        std::uint64_t total = pending_samples();
        // With a pre-roll of 6000 samples, 4800 pending keep waiting and 7200 go out. The test for
        // 0 keeps a job without pre-roll from starting on nothing.
        if (!started_ && synthesising_) {
            if (total < samples_before_start_ || total == 0) return true;
        } else if (total == 0) {
            return true;
        }
        if (started_ && sink_->unfinished() == 0) ++underruns_;
        output_secs_ += static_cast<float>(static_cast<double>(total) / 24000.0);
        for (auto& p : pending_) {
            // Empty runs are skipped to keep unheard_sizes_ and appended_ in step with the sink's
            // buffers, since both are matched against unfinished().
            if (p.samples.empty()) continue;
            unheard_sizes_.push_back(p.samples.size());
            unheard_samples_ += p.samples.size();
            sink_->append(std::move(p.samples), p.piece);
            appended_.push_back(p.piece);
        }
        pending_.clear();
        if (!started_) {
            if (!paused_) sink_->play();  // a job paused before its start stays paused
            started_ = true;
        }
        return true;
    }

    // Drops the sizes of buffers that have finished playing from the look-ahead count.
    void forget_heard(std::size_t unfinished) {
        // The newest sizes stay: with {480, 480, 240} and 1 unfinished, both 480s are taken off
        // and 240 remain unheard.
        while (unheard_sizes_.size() > unfinished) {
            unheard_samples_ -= unheard_sizes_.front();
            unheard_sizes_.pop_front();
        }
    }

    void end() {
        if (synthesis_.joinable()) synthesis_.join();
        if (synthesis_time_ == Clock::duration::zero()) synthesis_time_ = Clock::now() - t0_;

        std::optional<ReadReport> report;
        if (started_ && job_.meta && playing_ > Clock::duration::zero()) {
            ReadReport r;
            r.meta = *job_.meta;
            r.completed = !interrupted_ && !error_;
            // A job cut short reports the pieces up to and including the one being heard: at piece
            // 2, the first three.
            r.text = r.completed ? job_.text : join(report_pieces_, current_piece_ + 1);
            r.secs = std::chrono::duration<float>(playing_).count();
            r.synthesis_time =
                std::chrono::duration_cast<std::chrono::nanoseconds>(synthesis_time_);
            if (first_audio_)
                r.first_audio = std::chrono::duration_cast<std::chrono::nanoseconds>(*first_audio_);
            r.output_secs = output_secs_;
            r.underruns = underruns_;
            r.interrupted = interrupted_;
            report = std::move(r);
        }
        if (error_) report.reset();

        stretcher_.reset();
        watermark_.reset();
        sink_.reset();  // what the sink still holds stops
        report_pieces_.clear();
        chunks_ = Receiver<SynthMessage>();
        {
            std::lock_guard lock(shared_.status_mu);
            // Goes up by one with each ended job. It is set under the same lock that clears the
            // status, so a reader never sees the new end beside the old status.
            const std::uint64_t count = shared_.last_end ? shared_.last_end->count + 1 : 1;
            shared_.last_end = JobEnd{job_.id, !interrupted_ && !error_, count};
            shared_.status.reset();
        }
        // A job waiting in the Play slot counts too, so the flag does not blink off between a
        // reading and the one that replaces it.
        shared_.speaking.store(!st_.queue.empty() || slot_.job.has_value());

        if (error_) {
            std::fputs(fmt::format("narrator: {}\n", error_->chain()).c_str(), stderr);
            return;
        }
        st_.report_sink(std::move(report));
    }

    WorkerState& st_;
    PlayerShared& shared_;
    ReadJob job_;
    PlaySlot& slot_;

    Clock::time_point t0_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::shared_ptr<LookAhead> look_ahead_;
    Receiver<SynthMessage> chunks_;
    std::thread synthesis_;
    std::uint64_t pieces_ = 0;
    std::vector<std::string> report_pieces_;
    Clock::time_point previous_;
    std::unique_ptr<audio::Sink> sink_;
    std::uint64_t samples_before_start_ = 0;
    std::optional<TimeStretcher> stretcher_;
    std::optional<WatermarkStream> watermark_;
    std::uint64_t watermark_piece_ = 0;
    std::vector<Pending> pending_;
    std::vector<std::uint64_t> appended_;
    std::deque<std::uint64_t> unheard_sizes_;  // sizes of the last buffers not known to be heard
    std::uint64_t unheard_samples_ = 0;
    bool started_ = false;
    bool paused_ = false;
    bool synthesising_ = true;
    std::uint64_t current_piece_ = 0;
    bool status_written_ = false;
    bool status_paused_ = false;
    std::uint64_t status_piece_ = 0;
    Clock::duration playing_{0};
    float output_secs_ = 0;
    std::uint32_t underruns_ = 0;
    std::optional<Clock::duration> first_audio_;
    Clock::duration synthesis_time_{0};
    std::optional<Error> error_;
    bool interrupted_ = false;
};

}  // namespace

// With a bound of 24000, 4800 in the channel plus 19200 held still passes; one more sample waits.
// The flag is looked at only while there is no room, so true does not mean the job is uncancelled.
bool LookAhead::wait_for_room(const std::atomic<bool>& cancel) {
    std::unique_lock lock(mu_);
    while (bound_ > 0 && in_channel_ + held_ > bound_) {
        if (cancel.load()) return false;
        // The wait is timed because cancel is not guarded by mu_: a wake that falls between the
        // check and the wait is missed, and the next look comes after about 20 ms.
        cv_.wait_for(lock, kTurn);
    }
    return true;
}

void LookAhead::sent(std::uint64_t samples) {
    std::lock_guard lock(mu_);
    in_channel_ += samples;
}

void LookAhead::taken(std::uint64_t samples) {
    {
        std::lock_guard lock(mu_);
        // Clamped so that the unsigned count cannot wrap below zero.
        in_channel_ -= std::min(in_channel_, samples);
    }
    cv_.notify_all();
}

void LookAhead::set_held(std::uint64_t samples) {
    {
        std::lock_guard lock(mu_);
        held_ = samples;
    }
    cv_.notify_all();
}

void LookAhead::wake() { cv_.notify_all(); }

void narrator_worker(WorkerState& state) {
    PlaySlot slot;
    while (true) {
        // Checked before the queue, so jobs still waiting at a Shutdown are not started.
        if (slot.end) return;
        std::optional<ReadJob> next;
        if (slot.job) {
            next = std::move(slot.job);
            // A moved-from optional still has a value. Without the reset the slot would be run
            // again with an emptied job, and end() would keep the speaking flag up.
            slot.job.reset();
        } else if (!state.queue.empty()) {
            next = std::move(state.queue.front());
            state.queue.pop_front();
        }
        while (!next) {
            auto command = state.commands.recv();
            if (!command) return;  // no sender left
            if (auto* play = std::get_if<PlayerCommand::Play>(&command->command))
                next = std::move(play->job);
            else if (auto* queue = std::get_if<PlayerCommand::Queue>(&command->command))
                next = std::move(queue->job);
            else if (std::holds_alternative<PlayerCommand::Shutdown>(command->command))
                return;
            // Stop and Pause mean nothing while idle.
        }
        Job(state, std::move(*next), slot).run();
    }
}

void synthesis_thread(Sender<SynthMessage> chunks, std::vector<std::string> pieces,
                      std::optional<std::vector<VoiceRef>> voices, VoiceRef job_voice,
                      std::shared_ptr<const Engine> engine,
                      std::shared_ptr<std::atomic<bool>> cancel, Language hint,
                      std::shared_ptr<LookAhead> look_ahead) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // Falls back to the job's voice when the list is absent, too short or has an empty entry:
        // with two voices and three pieces, the third piece uses job_voice.
        VoiceRef voice = voices && i < voices->size() && (*voices)[i] ? (*voices)[i] : job_voice;
        if (!voice) {
            chunks.send(SynthMessage{SynthMessage::Failed{Error("no voice to speak in")}});
            return;
        }
        // chunk_sink: a copy of each run goes to the worker as a chunk of piece i, after waiting
        // while the job is far enough ahead of what is heard.
        SpeechSink sink = [&, i](std::span<const float> samples) {
            if (!look_ahead->wait_for_room(*cancel)) return false;
            // Counted before the send. If the worker called taken() first, the clamp would drop
            // the subtraction and leave in_channel_ too high for the rest of the job.
            look_ahead->sent(samples.size());
            std::vector<float> copy(samples.begin(), samples.end());
            return chunks.send(SynthMessage{SynthMessage::Chunk{i, std::move(copy)}});
        };
        auto result = engine->synthesize(pieces[i], hint, *voice, *cancel, sink);
        if (!result) {
            chunks.send(SynthMessage{SynthMessage::Failed{std::move(result.error())}});
            return;
        }
        if (!*result) return;
    }
}

}  // namespace quenlo
