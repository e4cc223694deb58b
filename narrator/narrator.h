// The read-aloud player: a handle, `Narrator`, and a worker thread "narrator" that speaks jobs one
// after another through the default audio output. The handle and the worker share only the command
// channel and four small records: the speaking flag, the status, the default voice and the speed.
//
// Every operation of the handle may be called from any thread. A send reports whether the command
// was delivered: one sent after the worker has ended is dropped and answers false, and the status
// and speaking flag then keep the last values the worker wrote.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "narrator/read_report.h"
#include "platform/audio/output.h"
#include "base/channel.h"
#include "voice-engine/engine.h"
#include "base/error.h"
#include "base/json.h"
#include "voice-engine/voice.h"

namespace quenlo {

using VoiceRef = std::shared_ptr<const Voice>;

// One reading.
struct ReadJob {
    std::string
        text;  // the whole text: language hint of the job, report text when heard to the end
    std::optional<std::vector<std::string>> pieces;  // absent: `text` cut at 200 bytes
    std::optional<std::vector<VoiceRef>> voices;     // per piece; beyond its end the job voice
    VoiceRef voice;                                  // null: the default voice when the job starts
    std::optional<std::string> meta;                 // absent: the job gives no report
    std::uint64_t id = 0;                            // copied into PlayStatus::id
};

// The message of the command channel; the variant's index is the tag (Play 0 ... Shutdown 4).
struct PlayerCommand {
    struct Play {
        ReadJob job;  // stop what plays, discard the queue, play this next
    };
    struct Queue {
        ReadJob job;  // append to the queue
    };
    struct Stop {};  // stop what plays and discard the queue
    struct Pause {
        bool paused = true;  // true pauses, false resumes the job that plays
    };
    struct Shutdown {};  // stop what plays and end the worker
    std::variant<Play, Queue, Stop, Pause, Shutdown> command;
};

// The job that runs; absent between jobs.
struct PlayStatus {
    std::uint64_t id = 0;
    std::uint64_t piece = 0;  // piece being heard, 0 until audio starts
    std::uint64_t pieces = 0;
    bool started = false;  // audio has been handed to the output
    bool paused = false;   // kept up to date once started
    bool operator==(const PlayStatus&) const = default;
};

// How the last job ended: its id, whether it ran to its end (no Play, Stop or Shutdown cut it
// short and it did not fail), and how many jobs have ended so far, this one included.
struct JobEnd {
    std::uint64_t id = 0;
    bool completed = false;
    std::uint64_t count = 0;
    bool operator==(const JobEnd&) const = default;
};

// The "reading" payload: an object with the keys "id", "piece", "pieces", "started" and "paused"
// in this order, or null for an absent status.
Json play_status_json(const std::optional<PlayStatus>& status);

// Called on the worker's thread once at the end of every job that did not fail: with a report, or
// with none. Must be thread-safe and never fail.
using ReportSink = std::function<void(std::optional<ReadReport>)>;

// A report sink that sends every value on the reading-report channel; a closed channel drops it.
ReportSink report_channel_sink(Sender<std::optional<ReadReport>> reports);

// The records the handle shares with the worker.
struct PlayerShared {
    std::atomic<bool> speaking{false};  // written by the worker only
    std::mutex status_mu;
    std::optional<PlayStatus> status;  // written by the worker only
    std::optional<JobEnd> last_end;    // under status_mu; written by the worker only
    std::mutex voice_mu;
    VoiceRef default_voice;          // written by the handle only
    std::atomic<float> speed{1.0f};  // written by the handle only; read at each job's start
};

// Knobs the application leaves at their defaults; tests set them.
struct PlayerOptions {
    // Opens the audio output on the worker's thread.
    audio::OutputOpener open_output = audio::open_default_output;
    // Synthesis waits while more than this much of a job's audio waits ahead of what is heard.
    std::chrono::duration<double> look_ahead{30.0};
};

class Narrator {
  public:
    static constexpr float kMinSpeed = 0.5f;
    static constexpr float kMaxSpeed = 2.0f;

    // Opens the audio output on a new thread "narrator", starts the worker there and returns once
    // it is ready. Fails with "no audio output device" (the device's error beneath it) or
    // "narrator thread died"; then no thread stays behind. Every caller passes a pre-roll of 0.5 s.
    static Result<Narrator> start(std::shared_ptr<const Engine> engine, VoiceRef voice,
                                  std::chrono::nanoseconds pre_roll, ReportSink report_sink,
                                  PlayerOptions options = {});

    // Play of a job whose text is the pieces joined with one space, in the default voice.
    bool speak(std::uint64_t id, std::vector<std::string> pieces,
               std::optional<std::string> meta) const;
    // Play of a job with one voice per piece (dialogue scripts).
    bool speak_cast(std::uint64_t id, std::vector<std::pair<std::string, VoiceRef>> parts,
                    std::optional<std::string> meta) const;
    bool stop() const;
    bool set_paused(bool paused) const;
    std::optional<PlayStatus> status() const;
    // The end of the last job, written with the status going absent: a caller that has seen no
    // status finds the end of the job it saw before.
    std::optional<JobEnd> last_end() const;
    bool is_speaking() const;
    // Limited to 0.5 .. 2.0; takes effect at the next job's start.
    void set_speed(float speed) const;
    float speed() const;
    // The voice of the next job that names none.
    void set_voice(VoiceRef voice) const;
    // Sends a command as it is; false when the worker has ended.
    bool send(PlayerCommand command) const;

    Narrator(Narrator&&) = default;
    Narrator& operator=(Narrator&&) = delete;
    // Sends Shutdown and waits for the worker thread to end.
    ~Narrator();

  private:
    Narrator(Sender<PlayerCommand> commands, std::shared_ptr<PlayerShared> shared,
             std::thread worker)
        : commands_(std::move(commands)), shared_(std::move(shared)), worker_(std::move(worker)) {}

    Sender<PlayerCommand> commands_;
    std::shared_ptr<PlayerShared> shared_;
    std::thread worker_;
};

}  // namespace quenlo
