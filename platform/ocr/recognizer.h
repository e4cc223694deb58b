// Text recognition with tesseract and picture decoding with leptonica, for the recognition module
// of the program. One `Recognizer` holds one tesseract instance in one language; it is made per
// call (or per PDF) and used by one thread at a time. Different recognizers may work at once.
//
// Standard error stays quiet: leptonica's messages are switched off and tesseract's debug output
// goes to /dev/null. Recognition runs in the "C" locale of its own thread, whatever locale the
// process has set (GTK sets the user's).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quenlo::platform {

// Tesseract's language for a language code of the user's environment ("fr", "pt_BR.UTF-8",
// "C"); empty for a language without one. The eight reading languages have one.
std::string tesseract_language(std::string_view locale_name);

// The folder of the language data: TESSDATA_PREFIX when set and not empty, else Debian's.
std::filesystem::path tessdata_folder();

// The language to recognise in: the first entry of LANGUAGE (":"-separated), LC_ALL, LC_MESSAGES
// and LANG, in this order, that maps to a tesseract language whose data is installed; "eng" when
// none of them names a supported language. Fails when that language's data is missing, naming
// the Debian package to install.
Result<std::string> recognition_language();

// One word's box in pixels of the recognised picture.
struct WordBox {
    float x = 0, y = 0, width = 0, height = 0;
};

struct RecognizedLine {
    std::string text;  // as the engine gives it, not trimmed
    std::vector<WordBox> words;
};

// 8-bit pixels, rows top to bottom without gaps: gray (1 channel) or RGBA (4 channels).
struct PixelView {
    std::span<const std::uint8_t> bytes;
    std::uint32_t width = 0, height = 0;
    int channels = 4;
    int dpi = 0;  // 0: unknown
};

struct PictureFailure {
    enum Kind { cannot_open, cannot_read } kind;
    Error cause;
};

// A decoded picture file. Pictures with an alpha channel are already laid over white.
class Picture {
  public:
    ~Picture();
    Picture(Picture&&) noexcept;
    Picture& operator=(Picture&&) noexcept;
    std::uint32_t width() const;
    std::uint32_t height() const;

  private:
    friend class Recognizer;
    friend std::expected<Picture, PictureFailure> decode_picture(const std::filesystem::path& path);
    explicit Picture(void* pix) : pix_(pix) {}
    void* pix_;  // leptonica's PIX
};

struct PictureSize {
    std::uint32_t width = 0, height = 0;
};

// The picture's sides as its header states them, without decoding: cannot_open when the file
// cannot be opened (errno as cause), cannot_read when its content is no picture leptonica reads.
std::expected<PictureSize, PictureFailure> read_picture_size(const std::filesystem::path& path);
// The first frame, decoded.
std::expected<Picture, PictureFailure> decode_picture(const std::filesystem::path& path);

class Recognizer {
  public:
    // A tesseract instance in `language` (see recognition_language) from tessdata_folder().
    static Result<Recognizer> create(const std::string& language);
    ~Recognizer();
    Recognizer(Recognizer&&) noexcept;
    Recognizer& operator=(Recognizer&&) noexcept;

    // The text lines in reading order, each with its words' boxes. RGBA pixels are laid over
    // white first, so transparent parts read as paper.
    Result<std::vector<RecognizedLine>> recognize(const PixelView& pixels);
    Result<std::vector<RecognizedLine>> recognize(const Picture& picture);

  private:
    struct Impl;
    explicit Recognizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quenlo::platform
