// The text every reading passes before synthesis: number and abbreviation expansion, sentences,
// pieces with their byte spans, pronunciation rules and the cleaning of Markdown replies. The
// first byte picks the language (its low three bits) and the largest piece; the rest is the text.
// Nothing fails, every span lies in the text in order, and from UTF-8 each part makes UTF-8.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fuzz/check.h"
#include "base/utf.h"
#include "voice-engine/numbers.h"
#include "voice-engine/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quenlo;
    using quenlo::fuzz::require;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool utf8 = valid_utf8(text);
    const auto lang = static_cast<Language>(data[0] % 8);

    // A language that expands numbers repairs invalid UTF-8; the others hand the text back as it
    // is.
    NormalizedText normal = normalize_text(text, lang);
    const bool expands = number_lang(lang).has_value();
    require(expands || normal.view() == text, "a language without expansion keeps the text");
    const std::string spoken = std::move(normal).into_string();
    require(!(utf8 || expands) || valid_utf8(spoken), "the expanded text is UTF-8");

    for (const std::string& sentence : split_sentences(text))
        require(!utf8 || valid_utf8(sentence), "a sentence is UTF-8");

    const std::size_t max = 2 + data[0] / 8;
    std::uint64_t last_end = 0;
    for (const TextChunk& chunk : chunk_text(text, max)) {
        require(chunk.start <= chunk.end && chunk.end <= text.size(), "a piece lies in the text");
        require(chunk.start >= last_end, "pieces come in order without overlapping");
        last_end = chunk.end;
        require(!utf8 || valid_utf8(chunk.text), "a piece is UTF-8");
    }

    static const std::array<Pronunciation, 3> kRules = {
        Pronunciation{"Dr", "Doctor"}, Pronunciation{"SQL", "sequel"}, Pronunciation{"é", "e"}};
    const std::string replaced = apply_replacements(text, kRules);
    require(!utf8 || valid_utf8(replaced), "the replaced text is UTF-8");

    const std::string cleaned = clean_for_speech(text, data[0] & 1, max * 8);
    require(!utf8 || valid_utf8(cleaned), "the cleaned reply is UTF-8");
    return 0;
}
