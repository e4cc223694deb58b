/*
 * Turns picture files into leptonica images, and images or raw pixels into text lines with word
 * boxes through tesseract. A file first passes check_openable; then bitmaps with colour masks go
 * to the decoder here and the rest to leptonica, and both ways lay transparency over white.
 * Recognizer::create loads one language, which recognition_language can choose from the
 * environment. Each recognize call then sets an image, collects the lines with read_lines and
 * clears the engine, in that order, with a RecognitionThread alive throughout because locale and
 * OpenMP settings belong to the calling thread.
 */
#include "platform/ocr/recognizer.h"

#include <allheaders.h>
#include <fmt/format.h>
#include <locale.h>
#include <omp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace quenlo::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDebianTessdata = "/usr/share/tesseract-ocr/5/tessdata";

// Leptonica's messages off, once for the process.
void quiet_leptonica() {
    static std::once_flag once;
    std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

// The "C" locale on this thread while it lives: tesseract reads its data files with the C
// library's number parsing. Also OpenMP threads for the work started here only as far as cores
// are free (dynamic, from the load): tesseract's parallel parts spin while they wait, and beside
// other busy threads (another recognition, the speech engine) a page took minutes, not seconds.
class RecognitionThread {
  public:
    RecognitionThread() {
        // The count of one holds for parallel regions that name no thread count themselves. A
        // region that names one overrides it, and there dynamic mode lets the runtime grant fewer
        // threads than asked.
        omp_set_dynamic(1);
        omp_set_num_threads(1);
        // Made once and kept for the life of the process, since threads may have it in use at any
        // time; uselocale switches the calling thread alone.
        static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
        // Null when the locale could not be made; the thread then keeps its locale and the
        // destructor has nothing to put back.
        old_ = c ? uselocale(c) : nullptr;
    }
    ~RecognitionThread() {
        if (old_) uselocale(old_);
    }
    RecognitionThread(const RecognitionThread&) = delete;
    RecognitionThread& operator=(const RecognitionThread&) = delete;

  private:
    locale_t old_;
};

// pixDestroy wants the address of a pointer so that it can null it; here that is the by-value
// parameter.
struct PixDeleter {
    void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

PictureFailure open_failure(int err) { return {PictureFailure::cannot_open, errno_error(err)}; }
PictureFailure read_failure(std::string why) {
    return {PictureFailure::cannot_read, Error(std::move(why))};
}

// A file we can open for reading, or why not.
// Opened without blocking and refused unless it is a regular file: the readers after it open the
// name as they please, and a named pipe would hold them up for ever, a device never end.
std::expected<void, PictureFailure> check_openable(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(open_failure(errno));
    struct stat st {};
    // errno is saved before close, which may overwrite it.
    const int err = fstat(fd, &st) == 0 ? 0 : errno;
    ::close(fd);
    if (err != 0) return std::unexpected(open_failure(err));
    // Opening a folder for reading succeeds, so it has to be turned away here, with the error a
    // read of it would give.
    if (S_ISDIR(st.st_mode)) return std::unexpected(open_failure(EISDIR));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(
            PictureFailure{PictureFailure::cannot_open, not_regular_file_error()});
    return {};
}

// Windows bitmaps of 16 or 32 bits per pixel with colour masks (BI_BITFIELDS), which leptonica
// refuses as compressed although they are not; every other bitmap goes to leptonica.
struct BitfieldBmp {
    std::uint32_t width = 0, height = 0;
    // Set from a negative height in the header; the usual bitmap stores its bottom row first.
    bool top_down = false;
    int bits = 0;
    // Where the pixels start, counted from the beginning of the file.
    std::uint32_t offset = 0;
    std::uint32_t masks[4] = {};  // red, green, blue, alpha
};

// Lowest byte first: 78 56 34 12 gives 0x12345678. The top byte is widened to unsigned before its
// shift, as 0x80 or more would not fit a signed int.
std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

// The header of such a bitmap, or none (also for a damaged one, which leptonica then refuses).
std::optional<BitfieldBmp> bitfield_bmp(const std::vector<std::uint8_t>& b) {
    // 54 bytes are the 14-byte file header and the shortest info header accepted below, 40 bytes,
    // so the fixed offsets read here stay inside the buffer.
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
    const std::uint32_t info = le32(&b[14]);
    const auto w = static_cast<std::int32_t>(le32(&b[18]));
    const auto h = static_cast<std::int32_t>(le32(&b[22]));
    const int bits = b[28] | (b[29] << 8);
    // Compression 3 is BI_BITFIELDS. INT32_MIN is refused because its negation below would
    // overflow.
    if (info < 40 || le32(&b[30]) != 3 || (bits != 16 && bits != 32) || w <= 0 || h == 0 ||
        h == INT32_MIN)
        return std::nullopt;
    BitfieldBmp bmp;
    bmp.width = static_cast<std::uint32_t>(w);
    bmp.height = static_cast<std::uint32_t>(h < 0 ? -h : h);
    bmp.top_down = h < 0;
    bmp.bits = bits;
    bmp.offset = le32(&b[10]);
    const std::size_t masks_at = 14 + 40;  // after the 40-byte header, or inside a longer one
    // Info headers of 56 bytes or more also hold an alpha mask. With shorter ones masks[3] stays
    // 0, which decode_bitfield_bmp takes as fully opaque.
    const int count = info >= 56 ? 4 : 3;
    if (b.size() < masks_at + 4 * count) return std::nullopt;
    for (int i = 0; i < count; ++i) bmp.masks[i] = le32(&b[masks_at + 4 * i]);
    return bmp;
}

// The 8-bit value of the masked bits.
std::uint8_t channel(std::uint32_t v, std::uint32_t mask) {
    // An absent mask must leave here, since the search for its lowest set bit would never end.
    if (mask == 0) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const std::uint32_t top = mask >> shift;
    // Scales the field to 0..255 by its own largest value. With mask 0xF800 the shift is 11 and
    // top is 31, so a field of 16 gives 16 * 255 / 31 = 131 and a field of 31 gives 255.
    return static_cast<std::uint8_t>(((v & mask) >> shift) * 255 / top);
}

std::expected<PixPtr, PictureFailure> decode_bitfield_bmp(const std::vector<std::uint8_t>& b,
                                                          const BitfieldBmp& bmp) {
    // Stored rows are padded to a multiple of 4 bytes: 3 pixels of 16 bits take 6 bytes, and (6 +
    // 3) / 4 * 4 = 8. The width is at least 1, so row is never 0 in the division below.
    const std::uint64_t row = (std::uint64_t{bmp.width} * bmp.bits / 8 + 3) / 4 * 4;
    // The offset is tested first so that the subtraction cannot wrap. Dividing the bytes left by
    // the row length avoids a product of two header values.
    if (bmp.offset > b.size() || (b.size() - bmp.offset) / row < bmp.height)
        return std::unexpected(read_failure("the bitmap is shorter than its header says"));
    PixPtr pix(pixCreate(static_cast<l_int32>(bmp.width), static_cast<l_int32>(bmp.height), 32));
    if (!pix) return std::unexpected(read_failure("the bitmap is too large"));
    const bool alpha = bmp.masks[3] != 0;
    bool any_clear = false;
    const l_int32 wpl = pixGetWpl(pix.get());
    for (std::uint32_t y = 0; y < bmp.height; ++y) {
        // Leptonica's row 0 is the top one. In a bottom-up bitmap of height 3, y = 0 therefore
        // reads stored row 2.
        const std::uint32_t src_row = bmp.top_down ? y : bmp.height - 1 - y;
        const std::uint8_t* s = b.data() + bmp.offset + src_row * row;
        l_uint32* line = pixGetData(pix.get()) + std::size_t(y) * wpl;
        for (std::uint32_t x = 0; x < bmp.width; ++x) {
            const std::uint32_t v =
                bmp.bits == 32 ? le32(s + 4 * x) : (s[2 * x] | (s[2 * x + 1] << 8));
            const std::uint8_t a = alpha ? channel(v, bmp.masks[3]) : 255;
            any_clear = any_clear || a != 255;
            composeRGBAPixel(channel(v, bmp.masks[0]), channel(v, bmp.masks[1]),
                             channel(v, bmp.masks[2]), a, &line[x]);
        }
    }
    // Fully opaque pictures need no blending and are returned as they are.
    if (!any_clear) return pix;
    // A new 32-bit image counts as RGB; four samples per pixel make the alpha bytes take part in
    // the blend.
    pixSetSpp(pix.get(), 4);
    PixPtr flat(pixAlphaBlendUniform(pix.get(), 0xffffff00));
    if (!flat) return std::unexpected(read_failure("the bitmap's transparency is damaged"));
    return flat;
}

// The whole file, or why it cannot be read.
std::expected<std::vector<std::uint8_t>, PictureFailure> read_all(const fs::path& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::unexpected(open_failure(errno));
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[1 << 16];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        out.insert(out.end(), chunk, chunk + n);
    // fread returns 0 both at the end and on an error, so only ferror tells a whole file from a
    // broken read.
    const bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) return std::unexpected(open_failure(EIO));
    return out;
}

// The first bytes of the file: enough for a bitmap's header.
std::vector<std::uint8_t> head_of(const fs::path& path) {
    // The vector shrinks to what was read. A file that cannot be opened gives an empty one, which
    // bitfield_bmp rejects by its size, and the caller goes on to leptonica.
    std::vector<std::uint8_t> out(256);
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    out.resize(std::fread(out.data(), 1, out.size(), f));
    std::fclose(f);
    return out;
}

}  // namespace

std::string tesseract_language(std::string_view name) {
    // Cuts at the first separator: "pt_BR.UTF-8" becomes "pt" and "C.UTF-8" becomes "C". A name
    // without one stays whole, so "english" matches no code.
    std::string_view lang = name.substr(0, name.find_first_of("_.@-"));
    if (lang == "C" || lang == "POSIX") return "eng";
    static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
        {"en", "eng"}, {"es", "spa"}, {"de", "deu"}, {"fr", "fra"},
        {"pt", "por"}, {"it", "ita"}, {"ja", "jpn"}, {"ru", "rus"},
    };
    for (const auto& [code, tess] : kCodes)
        if (lang == code) return std::string(tess);
    return {};
}

fs::path tessdata_folder() {
    if (const char* v = std::getenv("TESSDATA_PREFIX"); v && *v) return fs::path(v);
    return fs::path(kDebianTessdata);
}

Result<std::string> recognition_language() {
    std::vector<std::string> wanted;
    // Names without a tesseract language are dropped here, so wanted holds just supported ones,
    // most wanted first.
    auto add = [&](std::string_view name) {
        std::string tess = tesseract_language(name);
        if (!tess.empty()) wanted.push_back(std::move(tess));
    };
    if (const char* v = std::getenv("LANGUAGE"); v && *v) {
        std::string_view list(v);
        while (!list.empty()) {
            std::size_t colon = list.find(':');
            add(list.substr(0, colon));
            // The last entry has no colon and empties the list, which ends the loop. "de:fr:en"
            // adds deu, fra and eng.
            list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
        }
    }
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = std::getenv(var); v && *v) add(v);
    // English stands in only when nothing was wanted. A wanted language without data is an error
    // below, not a silent change to English.
    if (wanted.empty()) wanted.push_back("eng");

    const fs::path dir = tessdata_folder();
    for (const std::string& lang : wanted) {
        std::error_code ec;
        // With the error code, a folder that is missing or unreadable counts as having no data
        // instead of throwing.
        if (fs::is_regular_file(dir / (lang + ".traineddata"), ec)) return lang;
    }
    return fail(fmt::format("no language data for \"{}\" in {} (install tesseract-ocr-{})",
                            wanted.front(), dir.string(), wanted.front()));
}

Picture::~Picture() {
    PIX* p = static_cast<PIX*>(pix_);
    if (p) pixDestroy(&p);
}
// The source is left null, so exactly one Picture destroys the image.
Picture::Picture(Picture&& o) noexcept : pix_(std::exchange(o.pix_, nullptr)) {}
// The old image moves to the other object and is destroyed with it; assigning a picture to itself
// changes nothing.
Picture& Picture::operator=(Picture&& o) noexcept {
    std::swap(pix_, o.pix_);
    return *this;
}
std::uint32_t Picture::width() const {
    return static_cast<std::uint32_t>(pixGetWidth(static_cast<PIX*>(pix_)));
}
std::uint32_t Picture::height() const {
    return static_cast<std::uint32_t>(pixGetHeight(static_cast<PIX*>(pix_)));
}

std::expected<PictureSize, PictureFailure> read_picture_size(const fs::path& path) {
    quiet_leptonica();
    RETURN_IF_ERROR(check_openable(path));
    // These sides come from the header alone, so decode_picture may still refuse the file as too
    // short.
    if (auto bmp = bitfield_bmp(head_of(path))) return PictureSize{bmp->width, bmp->height};
    l_int32 format = 0, w = 0, h = 0;
    if (pixReadHeader(path.c_str(), &format, &w, &h, nullptr, nullptr, nullptr) != 0 ||
        format == IFF_UNKNOWN || w <= 0 || h <= 0)
        return std::unexpected(read_failure("not a picture in a format we read"));
    return PictureSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

std::expected<Picture, PictureFailure> decode_picture(const fs::path& path) {
    quiet_leptonica();
    RETURN_IF_ERROR(check_openable(path));
    // The head is enough to choose the decoder, which spares other formats a full read. The header
    // is then parsed again from the full bytes, so the masks and sides used are those of the data
    // being decoded.
    if (bitfield_bmp(head_of(path))) {
        ASSIGN_OR_RETURN(auto bytes, read_all(path));
        auto bmp = bitfield_bmp(bytes);
        if (!bmp) return std::unexpected(read_failure("the bitmap changed while it was read"));
        ASSIGN_OR_RETURN(auto pix, decode_bitfield_bmp(bytes, *bmp));
        return Picture(pix.release());
    }
    PixPtr pix(pixRead(path.c_str()));
    if (!pix) return std::unexpected(read_failure("the picture is damaged"));
    // Palette indices become real gray or colour values before the test below looks at depth and
    // samples.
    if (pixGetColormap(pix.get())) {
        PixPtr plain(pixRemoveColormap(pix.get(), REMOVE_CMAP_BASED_ON_SRC));
        if (!plain) return std::unexpected(read_failure("the picture's palette is damaged"));
        pix = std::move(plain);
    }
    if (pixGetDepth(pix.get()) == 32 && pixGetSpp(pix.get()) == 4) {
        // Over white: transparent pixels hold black, which would hide black text.
        PixPtr flat(pixAlphaBlendUniform(pix.get(), 0xffffff00));
        if (!flat) return std::unexpected(read_failure("the picture's transparency is damaged"));
        pix = std::move(flat);
    }
    return Picture(pix.release());
}

// Defined here so that users of recognizer.h need no tesseract headers.
struct Recognizer::Impl {
    tesseract::TessBaseAPI api;
};

Recognizer::Recognizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header, because unique_ptr must see the complete Impl to delete
// it.
Recognizer::~Recognizer() = default;
Recognizer::Recognizer(Recognizer&&) noexcept = default;
Recognizer& Recognizer::operator=(Recognizer&&) noexcept = default;

Result<Recognizer> Recognizer::create(const std::string& language) {
    quiet_leptonica();
    RecognitionThread on_this_thread;
    auto impl = std::make_unique<Impl>();
    // Set before Init so that messages from loading the language go there as well.
    impl->api.SetVariable("debug_file", "/dev/null");
    const std::string dir = tessdata_folder().string();
    if (impl->api.Init(dir.c_str(), language.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
        return fail(fmt::format("tesseract could not load \"{}\" from {}", language, dir));
    impl->api.SetVariable("debug_file", "/dev/null");
    // Tesseract finds the blocks of text itself, but does not detect the page's orientation.
    impl->api.SetPageSegMode(tesseract::PSM_AUTO);
    return Recognizer(std::move(impl));
}

namespace {

// Runs recognition on the image already set and walks the result word by word, one inner loop per
// line. A picture without text gives an empty list, not an error.
Result<std::vector<RecognizedLine>> read_lines(tesseract::TessBaseAPI& api) {
    if (api.Recognize(nullptr) != 0) return fail("tesseract could not recognise the picture");
    std::vector<RecognizedLine> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it || it->Empty(tesseract::RIL_TEXTLINE)) return lines;
    using tesseract::RIL_TEXTLINE;
    using tesseract::RIL_WORD;
    do {
        RecognizedLine line;
        // The text comes as a new[] array that the caller must free.
        if (std::unique_ptr<char[]> text(it->GetUTF8Text(RIL_TEXTLINE)); text)
            line.text = text.get();
        do {
            int l = 0, t = 0, r = 0, b = 0;
            // The engine gives edges, the box wants sides: left 10 and right 50 become x 10 and
            // width 40. A word without a box is left out, so words can be fewer than the text
            // shows.
            if (it->BoundingBox(RIL_WORD, &l, &t, &r, &b))
                line.words.push_back({static_cast<float>(l), static_cast<float>(t),
                                      static_cast<float>(r - l), static_cast<float>(b - t)});
            // Stops on the line's last word without stepping past it; the outer Next then moves to
            // the first word of the next line. Stepping here as well would lose that word.
            if (it->IsAtFinalElement(RIL_TEXTLINE, RIL_WORD)) break;
        } while (it->Next(RIL_WORD));
        lines.push_back(std::move(line));
    } while (it->Next(RIL_WORD));
    return lines;
}

}  // namespace

Result<std::vector<RecognizedLine>> Recognizer::recognize(const PixelView& px) {
    RecognitionThread on_this_thread;
    const std::uint64_t count = std::uint64_t{px.width} * px.height;
    if (px.channels != 1 && px.channels != 4) return fail("pixels must be gray or RGBA");
    if (px.bytes.size() < count * static_cast<std::uint64_t>(px.channels))
        return fail("the pixel buffer is shorter than the picture");
    // Declared outside the branch so that the pixels handed to SetImage are still alive while
    // read_lines runs.
    std::vector<std::uint8_t> rgb;
    if (px.channels == 4) {
        // Each pixel laid over white: c·a + 255·(255 − a), rounded.
        rgb.resize(count * 3);
        const std::uint8_t* s = px.bytes.data();
        std::uint8_t* d = rgb.data();
        for (std::uint64_t i = 0; i < count; ++i, s += 4, d += 3) {
            // Adding 127 before dividing by 255 rounds to the nearest: black with alpha 128 gives
            // (0 + 255 * 127 + 127) / 255 = 127, and alpha 0 gives 255.
            const unsigned a = s[3], back = 255 * (255 - a);
            for (int k = 0; k < 3; ++k)
                d[k] = static_cast<std::uint8_t>((s[k] * a + back + 127) / 255);
        }
        impl_->api.SetImage(rgb.data(), static_cast<int>(px.width), static_cast<int>(px.height), 3,
                            static_cast<int>(px.width) * 3);
    } else {
        impl_->api.SetImage(px.bytes.data(), static_cast<int>(px.width),
                            static_cast<int>(px.height), 1, static_cast<int>(px.width));
    }
    // Belongs after SetImage, as it describes the image just set. When the value is unknown the
    // engine is left to its own estimate.
    if (px.dpi > 0) impl_->api.SetSourceResolution(px.dpi);
    auto lines = read_lines(impl_->api);
    // Drops the image and results but keeps the language loaded for the next call. It comes after
    // read_lines, whose lines are copies, and also runs when recognition failed.
    impl_->api.Clear();
    return lines;
}

Result<std::vector<RecognizedLine>> Recognizer::recognize(const Picture& picture) {
    RecognitionThread on_this_thread;
    PIX* pix = static_cast<PIX*>(picture.pix_);
    impl_->api.SetImage(pix);
    // Uses the horizontal resolution stored with the picture; a picture without one sets nothing.
    if (l_int32 x = 0, y = 0; pixGetResolution(pix, &x, &y) == 0 && x > 0)
        impl_->api.SetSourceResolution(x);
    auto lines = read_lines(impl_->api);
    impl_->api.Clear();
    return lines;
}

}  // namespace quenlo::platform
