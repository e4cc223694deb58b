// Installing a voice pack: the decision to install, the install thread (download, unpack, move
// into place) and its "language-pack" events.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "apps/studio/src/state/notices.h"
#include "apps/studio/src/stores/language_packs.h"
#include "apps/studio/src/stores/models.h"

namespace quenlo {

// The payload of "language-pack".
struct PackStatus {
    std::string lang;
    std::string state;  // "downloading", "ready" or "failed"
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// {"lang","state","done","total"}, compact.
std::string write_pack_status_json(const PackStatus& status);

// What an install needs of the world, replaceable in tests.
struct PackInstallEnv {
    std::span<const LanguagePack> packs = LANGUAGE_PACKS;
    MonotonicClock clock = std::chrono::steady_clock::now;
    DownloadEnv download = DownloadEnv::system();
};

// Starts the install of `lang`'s pack on a thread of its own and returns at once, unless the code
// has no pack, the pack folder exists, the presets already hold previews in that language, or an
// install of it runs. Never fails.
void install_language_pack(const AppHandle& app, const std::string& lang);
void install_language_pack(const AppHandle& app, const std::string& lang,
                           const PackInstallEnv& env);

// Returns once every install thread started so far has ended, for whoever is about to destroy the
// state those threads use.
void wait_for_language_pack_installs();

// The install thread's body: "downloading", the download and unpacking, then "ready" or "failed"
// (with the line "language pack {lang}: {text}" on standard error).
void language_pack_thread(const AppHandle& app, const std::filesystem::path& languages,
                          const LanguagePack& pack, const std::string& lang,
                          const PackInstallEnv& env);

// Emits "downloading" with done and total when more than 250 ms have passed since `since` or
// since its last event.
DownloadProgress pack_progress(const AppHandle& app, std::string lang, MonotonicClock clock,
                               std::chrono::steady_clock::time_point since);

// Downloads the archive into `languages` (resumable, checked), unpacks its top-level-named MP3
// entries into "<pack>.unpacking", renames that to the pack folder and deletes the archive. An
// unpack failure deletes the archive and is a save error (`model_save_error`) with the failure's
// text.
Status download_and_unpack_pack(const std::filesystem::path& languages, const ModelFile& file,
                                const DownloadProgress& progress, const DownloadEnv& env);

// Unpacks `archive` into `work` (which must exist): each entry whose name is a safe relative
// path ending in a file named "*.mp3" is written under its last component; folders, links, other
// files and unsafe names are skipped; an encrypted entry fails. Exposed for the benchmark.
// What a pack may unpack into. The packs' clips are a few hundred KiB each and a pack about 15 MB;
// the caps stop an archive whose entries expand a thousandfold.
struct UnpackLimits {
    std::uint64_t entry_bytes = 64ull << 20;
    std::uint64_t total_bytes = 512ull << 20;
};
Status unpack_mp3_entries(const std::filesystem::path& archive, const std::filesystem::path& work,
                          const UnpackLimits& limits = {});

}  // namespace quenlo
