// The speech engine's reference of one voice, and its file: compact JSON, written in one piece.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quenlo {

// Made by Engine::extract_voice, consumed by Engine::synthesize; never changed once made, so
// holders share it as std::shared_ptr<const Voice>. Valid only for the engine whose name equals
// `talker`.
struct Voice {
    std::uint32_t version = 1;  // written as 1, ignored when read
    std::string talker;         // file name of the talker model that made it
    std::string ref_text;       // transcript of the reference recording, trimmed; may be empty
    std::vector<float> spk_emb;
    std::int32_t num_codebooks = 0;
    std::int32_t ref_t = 0;           // reference frames
    std::vector<std::int32_t> codes;  // ref_t x num_codebooks, in the library's order

    bool operator==(const Voice&) const = default;

    // Writes the file in one piece, replacing any file of that name; errors carry "write {path}".
    Status save(const std::filesystem::path& path) const;
    // Errors carry "read {path}" or "parse {path}".
    static Result<Voice> load(const std::filesystem::path& path);
};

// The file's bytes: keys in field order, no white space.
std::string encode_voice(const Voice& voice);
// A parsed file: an object with the seven keys in any order, or an array of the seven values.
Result<Voice> voice_from_json(const Json& value);

}  // namespace quenlo
