/*
 * Builds the table of voice packs from generated data, finds a pack by language code, and turns a
 * language and a clip's file name into the path of an unpacked file on disk.
 */
#include "apps/studio/src/stores/language_packs.h"

#include <system_error>

#include "apps/studio/src/stores/pack_table.h"  // generated from the build's voice packs
#include "platform/system/files.h"

namespace quenlo {

namespace {

// Every pack gets the same base address; only the name, digest and size differ.
LanguagePack pack(const pack_table::Entry& e) {
    return {e.lang, ModelFile{e.name, e.digest, pack_table::kPackUrl, e.size}};
}

}  // namespace

// es, de, fr, pt, it, ja, ru: the order of the table.
const std::array<LanguagePack, 7> LANGUAGE_PACKS = {
    pack(pack_table::kPacks[0]), pack(pack_table::kPacks[1]), pack(pack_table::kPacks[2]),
    pack(pack_table::kPacks[3]), pack(pack_table::kPacks[4]), pack(pack_table::kPacks[5]),
    pack(pack_table::kPacks[6]),
};

const LanguagePack* find_language_pack(std::string_view lang) {
    return find_language_pack(LANGUAGE_PACKS, lang);
}

// Exact, case-sensitive match, first row wins. The pointer refers into the caller's table, so it
// must not outlive that table.
const LanguagePack* find_language_pack(std::span<const LanguagePack> packs, std::string_view lang) {
    for (const auto& p : packs)
        if (p.lang == lang) return &p;
    return nullptr;
}

std::string pack_folder_name(const LanguagePack& pack) {
    std::string_view name = pack.file.name;
    // A name without this exact ending is kept whole: "a.zip" gives "a", "a.ZIP" stays "a.ZIP".
    if (name.ends_with(".zip")) name.remove_suffix(4);
    return std::string(name);
}

std::optional<std::filesystem::path> language_pack_file(const std::filesystem::path& languages,
                                                        std::string_view lang,
                                                        std::string_view file_name) {
    const LanguagePack* pack = find_language_pack(lang);
    if (!pack) return std::nullopt;
    // The name comes from voices.json; it must stay inside the pack folder.
    if (!safe_file_name(file_name)) return std::nullopt;
    auto path = languages / pack_folder_name(*pack) / std::string(file_name);
    std::error_code ec;
    // With `ec`, a missing or unreadable path counts as no file instead of throwing; a directory
    // is refused too.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

}  // namespace quenlo
