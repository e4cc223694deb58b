// The application's one shared state: the folders, the stores, the reading-report channel, and
// every field that threads share, each behind a lock of its own or atomic. Built once at setup and
// never replaced.
//
// Code holds one field lock at a time. The only nestings: the settings lock and then the tray-items
// lock; the shortcuts lock and then the shortcut-errors lock; the player lock and then the
// engine-state lock, then the settings lock (one after the other, while a reading is handed over).
// A lock is held for a copy or an update, except while settings.json is written, while a new player
// opens the audio output, while the local speech service starts or stops, and while the microphone
// opens.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/studio/src/stores/agent_info.h"
#include "apps/studio/src/state/agent_jobs.h"
#include "apps/studio/src/state/engine_state.h"
#include "apps/studio/src/stores/history.h"
#include "apps/studio/src/stores/library.h"
#include "apps/studio/src/stores/settings.h"
#include "apps/studio/src/stores/voices.h"
#include "narrator/narrator.h"
#include "narrator/read_report.h"
#include "base/channel.h"
#include "base/ids.h"
#include "base/wakeup.h"
#include "base/workers.h"
#include "voice-engine/voice.h"

namespace quenlo {

// Ends the process: a lock whose holder failed in the middle of an update guards a value that no
// code path can trust again.
[[noreturn]] void poisoned_lock();

// A value behind its own mutual-exclusion lock. A guard that goes while an exception unwinds marks
// the value as poisoned, and the next lock() ends the process.
template <class T>
class Locked {
  public:
    class Guard {
      public:
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        friend class Locked;
        explicit Guard(Locked& owner)
            : owner_(&owner), lock_(owner.mu_), exceptions_(std::uncaught_exceptions()) {
            if (owner_->poisoned_) poisoned_lock();
        }
        Locked* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Locked() = default;
    template <class... Args>
    explicit Locked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

    Guard lock() { return Guard(*this); }
    T copy() { return *lock(); }
    void replace(T value) { *lock() = std::move(value); }

  private:
    std::mutex mu_;
    bool poisoned_ = false;  // under mu_
    T value_{};
};

// The text-to-file generation: one at a time, cancelled through the shared flag.
struct GenerationState {
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    bool running = false;
};

// A global shortcut as the hotkey facility parses an accelerator: its modifier set and its key.
struct Shortcut {
    std::uint32_t modifiers = 0;
    std::uint32_t key = 0;
    bool operator==(const Shortcut&) const = default;
};

// Defined by the local speech service, the tray and the recorder; held here only as shared
// handles.
class AgentServer;
struct TrayItems;
class RecorderHandle;

// What setup hands over; paths are read without a lock ever after.
struct AppStateInit {
    std::filesystem::path data_dir;
    std::filesystem::path install_dir;  // holds "presets", "voice" and "models"
    std::filesystem::path models_dir;
    std::filesystem::path languages_dir;
    VoiceStore voices;
    Settings settings;
    Sender<std::optional<ReadReport>> read_reports;
    AgentInfo agent;
    std::optional<std::string> updated_from;
    Clock clock = system_clock();  // the history's and the library's ids
};

struct AppState {
    // The history and library stores live in "history" and "library" of the data folder.
    explicit AppState(AppStateInit init);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Folders, fixed at setup.
    const std::filesystem::path data_dir;
    const std::filesystem::path install_dir;
    const std::filesystem::path models_dir;
    const std::filesystem::path languages_dir;

    // Stores: the field never changes; what a store changes lies in its folder or behind its own
    // lock.
    const VoiceStore voices;
    History history;
    const Library library;

    // Each new player gets a copy as its report sink.
    const Sender<std::optional<ReadReport>> read_reports;

    Locked<EngineState> engine_state{std::in_place, EngineLoading{}};
    // Empty until the first speech; replaced only when its worker has ended.
    Locked<std::optional<Narrator>> player;
    // How each new player opens its audio output; tests set it before the first speech.
    PlayerOptions player_options;
    Locked<Settings> settings;
    // An insert under an id replaces an older entry of that id.
    Locked<std::map<std::string, std::shared_ptr<const Voice>>> voice_cache;
    Locked<std::shared_ptr<RecorderHandle>> recorder;
    // Mono 32-bit float samples at 24,000 Hz; never stored on disk.
    Locked<std::optional<std::vector<float>>> pending_recording;
    Locked<GenerationState> generation;
    // Action to the shortcut registered for it; no two entries hold the same shortcut.
    Locked<std::map<ShortcutAction, Shortcut>> shortcuts;
    // Action's word to the text of its last failed registration, as the page is sent it.
    Locked<std::map<std::string, std::string>> shortcut_errors;
    Locked<AgentInfo> agent;
    Locked<std::shared_ptr<AgentServer>> agent_server;
    Locked<std::shared_ptr<TrayItems>> tray_items;
    Locked<std::optional<std::string>> updated_from;

    std::atomic<std::uint64_t> screen_requests{0};
    std::atomic<std::uint64_t> reading_ids{0};
    std::atomic<bool> clip_busy{false};
    // Rung wherever what the tray shows may change: the engine state, a job handed to the player,
    // the clip flag, the item labels. The tray loop sleeps through quiet stretches until then.
    Wakeup tray_wake;
    // The work on threads of their own that quitting stops and waits for: audiobooks, agent
    // renders, audio files, voice-pack installs, downloads.
    Workers workers;

    // The agent audio jobs; last, so that its worker ends before the fields it uses go.
    Jobs jobs;
};

}  // namespace quenlo
