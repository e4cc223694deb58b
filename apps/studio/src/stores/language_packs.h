// Voice packs: the translated preview clips of the ready-made voices, one archive per language,
// unpacked into <data>/languages/<pack folder>.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/studio/src/stores/models.h"

namespace quenlo {

struct LanguagePack {
    std::string lang;
    ModelFile file;
};

// The seven packs in the order es, de, fr, pt, it, ja, ru; sizes and digests are those of the
// archives the build makes from the presets' translated previews. Not for use in other static
// initialisers.
extern const std::array<LanguagePack, 7> LANGUAGE_PACKS;

// The row of a language with a pack; none for "en", unknown codes and codes of another length.
const LanguagePack* find_language_pack(std::string_view lang);
// The same lookup in another table (the tests' own packs).
const LanguagePack* find_language_pack(std::span<const LanguagePack> packs, std::string_view lang);

// The pack folder's name: the archive name without ".zip".
std::string pack_folder_name(const LanguagePack& pack);

// languages/<pack folder>/<file_name> when `lang` has a pack and that path is an existing file.
std::optional<std::filesystem::path> language_pack_file(const std::filesystem::path& languages,
                                                        std::string_view lang,
                                                        std::string_view file_name);

}  // namespace quenlo
