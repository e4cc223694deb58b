// Pronunciation rules, as stored and as commands send them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quenlo {

// Speak `word` as `say`.
struct Pronunciation {
    std::string word;
    std::string say;
    bool operator==(const Pronunciation&) const = default;
};

Result<Pronunciation> read_pronunciation(const Json& v);
// The first element that fails makes the whole list fail.
Result<std::vector<Pronunciation>> read_pronunciations(const Json& v);
void write_pronunciation(JsonWriter& w, const Pronunciation& p);

}  // namespace quenlo
