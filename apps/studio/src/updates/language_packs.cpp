/*
 * Keeps the table of downloadable voice packs and turns a language code plus a clip name into a
 * path on disk. The code picks a row, the row's archive name gives the folder, and the clip must
 * be a regular file there, otherwise the caller gets no value.
 */
#include "apps/studio/src/updates/language_packs.h"

#include <system_error>

#include "platform/system/files.h"

namespace quenlo {

namespace {

#ifndef QUENLO_LANGUAGE_PACK_URL
#define QUENLO_LANGUAGE_PACK_URL ""
#endif

LanguagePack pack(const char* lang, std::uint64_t size) {
    return {lang, ModelFile{std::string("voices-") + lang + "-1.zip", "", QUENLO_LANGUAGE_PACK_URL, size}};
}

}  // namespace

const std::array<LanguagePack, 7> LANGUAGE_PACKS = {
    pack("es", 11'421'416), pack("de", 12'676'904), pack("fr", 12'152'360), pack("pt", 11'175'848),
    pack("it", 11'623'592), pack("ja", 14'586'536), pack("ru", 11'884'904),
};

// Codes are compared exactly, so "FR" does not find "fr". The pointer leads into the constant
// table; callers must not free it.
const LanguagePack* find_language_pack(std::string_view lang) {
    for (const auto& p : LANGUAGE_PACKS)
        if (p.lang == lang) return &p;
    return nullptr;
}

std::string pack_folder_name(const LanguagePack& pack) {
    std::string_view name = pack.file.name;
    // "voices-fr-1.zip" becomes "voices-fr-1".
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
    // With an error code, a missing folder gives false instead of an exception.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

}  // namespace quenlo
