// The speech engine's model files: where they live, whether they are there, and the one resumable,
// verified download routine of the program.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace quenlo {

// One downloadable file. Its download address is `url` followed directly by `name`.
struct ModelFile {
    std::string name;    // file name in the target folder
    std::string digest;  // SHA-256 of the published file, 64 lower-case hexadecimal digits
    std::string url;     // base address, ending in "/"; empty when the build names none
    std::uint64_t size = 0;
};

// The engine's model files in load order: talker, tokenizer, watermark generator. Not for use in
// other static initialisers.
extern const std::array<ModelFile, 3> MODEL_FILES;
// The watermark detector, fetched by the clip check on first use.
extern const ModelFile DETECTOR_MODEL_FILE;

// The errors of a failed download, each of its kind; the message is the text the user sees, in
// English.
// "Not enough disk space: …", of kind `no_space`: the download needs `needed` bytes free and the
// volume has `free`.
Error model_no_space_error(std::uint64_t needed, std::uint64_t free);
// "Couldn't download the voice model ({detail}).", of kind `download_failed`: what failed.
Error model_download_error(std::string detail);
// The download error of a call its caller cancelled, of kind `cancelled`: not a failure for the
// user to see.
Error model_cancelled_error();
// "The downloaded voice model was damaged.", of kind `download_damaged`.
Error model_damaged_error();
// "Couldn't save the voice model ({detail}).", of kind `save_failed`: the system's error text.
Error model_save_error(std::string detail);
// The same over the failure `cause`, whose outermost message is the detail: its causes stay below
// and its kind with them where it names a cause (a full disk), otherwise the kind is `save_failed`.
Error model_save_error(Error cause);

// Called with the bytes done and the bytes in total over all files of one call; may be called many
// times a second.
using DownloadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// What a download needs of the world, replaceable in tests.
struct DownloadEnv {
    // Bytes free for the user on the volume of a folder; none when that cannot be read.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
    // Waits between attempts; returns early once the token asks to stop.
    std::function<void(std::chrono::seconds, const std::stop_token&)> sleep;
    std::chrono::seconds connect_timeout{20};
    // A transfer that receives nothing for this long fails.
    std::chrono::seconds read_timeout{60};
    // The speed floor: a transfer that receives fewer than `min_speed` bytes a second on average
    // over the last `speed_window` is dropped as stalled, like a read time-out. Nothing is judged
    // before a whole window has passed; a `min_speed` of 0 turns the floor off. A slow but real
    // connection (a modem's 5 KB/s) passes; a server that trickles a byte now and then does not.
    std::uint64_t min_speed = 2'048;
    std::chrono::milliseconds speed_window{60'000};
    // Cancels the call: a transfer stops within a fraction of a second, a wait between attempts
    // at once, and the call returns model_cancelled_error() with the part file kept, so the
    // next call resumes. A default token never asks to stop.
    std::stop_token cancel;

    // The volume's real free space, a real sleep and the figures above.
    static DownloadEnv system();
};

// The models folder: $QUENLO_MODELS when set; else <program_base>/models/gguf when the talker model
// lies there (models next to the program); else <user_base>/models.
std::filesystem::path model_folder(const std::filesystem::path& program_base,
                                   const std::filesystem::path& user_base);

// True when folder/name can be examined and is exactly `size` bytes long. The content is not read.
bool model_file_ok(const std::filesystem::path& folder, const ModelFile& file);
// The opposite of model_file_ok: the file is absent, cannot be examined or has another length.
bool model_file_missing(const std::filesystem::path& folder, const ModelFile& file);

// Downloads every file into `folder` (created when missing), resuming from "<name>.part", checking
// free space first and each file's size and SHA-256 before it is renamed into place. Blocks; on
// success every file lies complete and verified under its name. $QUENLO_MODEL_URL, when set,
// replaces every file's base address.
Status download_models(const std::filesystem::path& folder, std::span<const ModelFile> files,
                       const DownloadProgress& progress);
Status download_models(const std::filesystem::path& folder, std::span<const ModelFile> files,
                       const DownloadProgress& progress, const DownloadEnv& env);

// Runs one download at a time on a thread of its own, for callers that must be able to stop it.
// start() cancels the download in flight and waits for it to end before the new one begins (a
// retry never shares a part file with the run it replaces); the destructor cancels and waits (the
// program's exit). `done` runs on the download's thread with the result, a cancelled run's too; it
// must not throw, nor call start() or cancel() of the same runner. The runner's token replaces
// `env.cancel`.
class DownloadRunner {
  public:
    using Done = std::function<void(const Status&)>;

    DownloadRunner() = default;
    DownloadRunner(const DownloadRunner&) = delete;
    DownloadRunner& operator=(const DownloadRunner&) = delete;
    ~DownloadRunner() { cancel(); }

    void start(std::filesystem::path folder, std::vector<ModelFile> files,
               DownloadProgress progress, Done done, DownloadEnv env = DownloadEnv::system());
    // Cancels the download in flight, if any, and waits until its thread has ended.
    void cancel();

  private:
    std::mutex mutex_;
    std::jthread thread_;
};

}  // namespace quenlo
