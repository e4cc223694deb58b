// Text preparation: reading languages, language detection, pronunciation rules, sentences, pieces
// with their byte spans, and the cleaning of Markdown replies for speech.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voice-engine/pronunciation.h"

namespace quenlo {

enum class Language : std::uint8_t {
    En = 0,
    Es = 1,
    De = 2,
    Fr = 3,
    Pt = 4,
    It = 5,
    Ja = 6,
    Ru = 7,
    None = 255,
};

// "en" ... "ru"; "" for None and values above 7.
std::string_view lang_code(Language lang);
// The eight two-letter codes, compared exactly; anything else gives None.
Language lang_from_code(std::string_view code);

// Enables the listed languages below 8 and stores the default unchanged.
void set_languages(std::span<const Language> languages, Language default_language);
std::uint8_t enabled_languages();
Language default_language();
bool language_enabled(Language lang);

// A language identifier restricted to an allowlist, with its confidence from 0 to 1.
struct LanguageGuess {
    Language language;
    double confidence;
};
class LanguageIdentifier {
  public:
    virtual ~LanguageIdentifier() = default;
    virtual std::optional<LanguageGuess> identify(std::string_view text,
                                                  std::span<const Language> allow) const = 0;
};
// The built-in identifier.
const LanguageIdentifier& default_identifier();

Language detect_language(std::string_view text);
Language detect_language(std::string_view text, const LanguageIdentifier& identifier);

std::string apply_replacements(std::string_view text, std::span<const Pronunciation> rules);

std::vector<std::string> split_sentences(std::string_view text);

struct TextChunk {
    std::string text;
    std::uint64_t start = 0;  // byte offset of the chunk's first piece in the source
    std::uint64_t end = 0;    // byte offset just after its last piece
    bool operator==(const TextChunk&) const = default;
};

// Pieces of whole sentences joined up to `max` bytes; a longer sentence stands alone and one of
// more than 2 × max bytes is cut. `max` must be at least 2.
std::vector<TextChunk> chunk_text(std::string_view text, std::size_t max);
std::vector<std::string> chunk_strings(std::string_view text, std::size_t max);

// A chat-style Markdown reply made speakable; with `truncate`, a text over `limit` characters is
// shortened to whole sentences and ends with a notice that the rest is on screen.
std::string clean_for_speech(std::string_view text, bool truncate, std::size_t limit);
std::string clean_for_speech(std::string_view text, bool truncate, std::size_t limit,
                             const LanguageIdentifier& identifier);

}  // namespace quenlo
