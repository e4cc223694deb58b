// Where audiobooks are written, and the folder as the interface shows it.
#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/state/app_state.h"
#include "base/utf.h"

namespace quenlo {
namespace fs = std::filesystem;

fs::path default_audiobook_folder(const platform::KnownFoldersEnv& env) {
    for (auto folder : {platform::KnownFolder::music, platform::KnownFolder::documents,
                        platform::KnownFolder::profile}) {
        // A folder whose name is not UTF-8 could not be stored in a job: the next one is taken.
        if (auto dir = platform::known_folder(folder, env); dir && valid_utf8(dir->string()))
            return *dir / "Tallowby";
    }
    return "Tallowby";
}

std::string audiobook_folder(AppState& state, const platform::KnownFoldersEnv& env) {
    std::string chosen = state.settings.lock()->audiobook_dir;
    if (!chosen.empty()) return chosen;
    return default_audiobook_folder(env).string();
}

std::string audiobook_folder(AppState& state) {
    return audiobook_folder(state, platform::KnownFoldersEnv::from_process());
}

namespace {

// The components of a path, without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const fs::path& part : path)
        if (!part.empty()) out.push_back(part);
    return out;
}

}  // namespace

std::string folder_label(std::string_view path, const std::optional<fs::path>& profile) {
    if (!profile) return std::string(path);
    const auto base = components(*profile);
    const auto parts = components(fs::path(path));
    if (base.empty() || parts.size() <= base.size()) return std::string(path);
    for (std::size_t i = 0; i < base.size(); ++i)
        if (parts[i] != base[i]) return std::string(path);
    std::string label;
    for (std::size_t i = base.size(); i < parts.size(); ++i) {
        if (!label.empty()) label += " \u203A ";
        label += parts[i].string();
    }
    return label;
}

std::string folder_label(std::string_view path) {
    return folder_label(path, platform::known_folder(platform::KnownFolder::profile));
}

}  // namespace quenlo
