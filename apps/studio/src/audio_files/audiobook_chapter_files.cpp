// The files a job leaves: each chapter's frames as an M4A in the output folder or as raw AAC and
// frame sizes in the job folder, the single M4B assembled from those, and each chapter's length.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "apps/studio/src/audio_files/audiobook.h"
#include "apps/studio/src/audio_files/mp4.h"
#include "apps/studio/src/stores/file_names.h"
#include "base/json.h"
#include "base/utf.h"
#include "platform/system/files.h"

namespace quenlo {
namespace fs = std::filesystem;

namespace {

// The width follows the total, so that the numbers sort as text in listening order: chapter 7
// becomes "07" among 99 chapters and "007" among 100.
std::string two_or_three(std::size_t number, std::size_t total) {
    return total >= 100 ? fmt::format("{:03}", number) : fmt::format("{:02}", number);
}

// The voice's name stands in for a missing author, so the artist tag is empty only when both are.
std::string artist_of(const Job& job) { return job.author.empty() ? job.voice_name : job.author; }

}  // namespace

// Appends to `out` without clearing it, which lets assemble_single_file gather the sizes of
// consecutive chapters in one list. A tail shorter than four bytes is ignored: 10 bytes give two
// sizes.
void parse_frame_sizes(std::string_view bytes, std::vector<std::uint32_t>& out) {
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::uint32_t v = 0;
        // Little-endian, read from the highest byte down: 2C 01 00 00 gives 300. This must stay
        // the mirror of the byte loop in store_chapter.
        for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<std::uint8_t>(bytes[i + b]);
        out.push_back(v);
    }
}

std::string secs_text(float secs) {
    // The shortest text that reads back as the float, written out without an exponent.
    std::string s = format_f32(secs);
    if (s.find_first_of("eE") != std::string::npos) {
        // Tries one more decimal place each time until the text reads back as the same float:
        // 1e-05 becomes "0.00001" at five digits. If 60 places are not enough, the exponent form
        // stays.
        for (int digits = 0; digits < 60; ++digits) {
            std::string t = fmt::format("{:.{}f}", secs, digits);
            if (std::strtof(t.c_str(), nullptr) == secs) {
                s = t;
                break;
            }
        }
    }
    if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
}

// A length that is missing, empty, malformed or not finite comes back as 0, so a caller can't tell
// it from a stored 0.
float chapter_secs(const fs::path& job_dir, std::size_t index) {
    auto text = read_file(job_dir / fmt::format("{:03}.secs", index), 4096);
    if (!text) return 0.0f;
    std::string t(trim(*text));
    if (t.empty()) return 0.0f;
    char* end = nullptr;
    float v = std::strtof(t.c_str(), &end);
    // The number must take up the whole trimmed text: "12.5x" counts as 0, not 12.5. strtof also
    // accepts "inf" and "nan", hence the finite check.
    if (end != t.c_str() + t.size() || !std::isfinite(v)) return 0.0f;
    return v;
}

Status write_via_part(const fs::path& path, std::string_view bytes) {
    const fs::path parent = path.parent_path();
    // A bare file name has an empty parent path, which here means the current folder.
    ASSIGN_OR_RETURN(auto folder, Folder::open(parent.empty() ? fs::path(".") : parent));
    return folder.replace(path.filename().string(), bytes);
}

namespace {
Mp4Tags chapter_tags(const Job& job, const std::string& title, std::size_t index) {
    Mp4Tags t;
    t.title = title;
    t.album = job.title;
    t.artist = artist_of(job);
    t.genre = "Audiobook";
    // Track numbers start at 1: index 0 of 12 chapters is tagged (1, 12).
    t.track = std::pair<std::uint16_t, std::uint16_t>(
        static_cast<std::uint16_t>(index + 1), static_cast<std::uint16_t>(job.chapters.size()));
    return t;
}
}  // namespace

// Stores the audio first and the length last; an error on the way returns before the .secs file is
// written. `index` must be below the number of chapters, as chapter_title requires.
Status store_chapter(const Job& job, const fs::path& job_dir, std::size_t index,
                     const std::vector<std::vector<std::uint8_t>>& frames,
                     const Translate& translate) {
    const std::string title = chapter_title(job.chapters, index, translate);
    // A frame counts as 1024 samples at 48 kHz, so 375 frames make 8 seconds.
    const float secs = static_cast<float>(frames.size() * 1024) / 48000.0f;
    std::vector<std::uint32_t> sizes;
    std::string payload;
    std::size_t total = 0;
    for (const auto& f : frames) total += f.size();
    payload.reserve(total);
    sizes.reserve(frames.size());
    for (const auto& f : frames) {
        sizes.push_back(static_cast<std::uint32_t>(f.size()));
        payload.append(reinterpret_cast<const char*>(f.data()), f.size());
    }
    if (job.format == AudiobookFormat::single) {
        std::string le;
        le.reserve(sizes.size() * 4);
        for (auto s : sizes)
            for (int b = 0; b < 4; ++b) le.push_back(static_cast<char>((s >> (8 * b)) & 0xFF));
        RETURN_IF_ERROR(write_via_part(job_dir / fmt::format("{:03}.sizes", index), le));
        RETURN_IF_ERROR(write_via_part(job_dir / fmt::format("{:03}.aac", index), payload));
    } else {
        // The chapter folder lies in a folder the user chose, which others may be able to
        // change: it is made or reused only as this user's own folder, never through a link.
        const fs::path folder(job.output);
        // An output path without a parent lies in the current folder.
        const fs::path chosen = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
        std::error_code ec;
        fs::create_directories(chosen, ec);
        if (ec) return fail(fmt::format("create {}: {}", chosen.string(), ec.message()));
        auto parent = Folder::open_chosen(chosen);
        if (!parent)
            return fail(fmt::format("open {}: {}", chosen.string(), parent.error().chain()));
        auto chapters = parent->own_folder(folder.filename().string());
        if (!chapters)
            return fail(fmt::format("create {}: {}", folder.string(), chapters.error().chain()));
        const std::string number = two_or_three(index + 1, job.chapters.size());
        // The name's limit is reduced by what precedes the title: the number and the three
        // characters of " - ", so 5 for "07 - ".
        const std::string name =
            fmt::format("{} - {}.m4a", number,
                        fit_file_name(title_file_name(title, 70), ".part",
                                      file_name_max(folder) - (number.size() + 3)));
        std::string file;
        file.reserve(payload.size() + 8192);
        std::size_t at = 0;
        // `at` lives outside the lambda, so each call continues where the last one stopped; 0
        // means the payload is used up.
        ByteReader reader = [&](std::span<char> buf) -> Result<std::size_t> {
            std::size_t n = std::min(buf.size(), payload.size() - at);
            std::copy_n(payload.data() + at, n, buf.data());
            at += n;
            return n;
        };
        // The M4A is built whole in memory, so a failure here leaves any earlier file of that name
        // untouched.
        RETURN_IF_ERROR(write_mp4(file, sizes, reader, chapter_tags(job, title, index)));
        RETURN_IF_ERROR(chapters->replace(name, file));
    }
    return write_file(job_dir / fmt::format("{:03}.secs", index), secs_text(secs));
}

// Works in two passes: all frame sizes and chapter marks first, then the audio, streamed while the
// M4B is written. Both passes go through the chapters in the same order, since the sizes describe
// the joined stream. Every chapter needs its .sizes and .aac file; one that can't be read ends the
// call with an error.
Status assemble_single_file(const Job& job, const fs::path& job_dir, const Translate& translate) {
    std::vector<std::uint32_t> sizes;
    std::vector<Mp4Chapter> marks;
    for (std::size_t c = 0; c < job.chapters.size(); ++c) {
        // Taken before this chapter's sizes are added, so the mark is the sample where it starts:
        // 0 for the first, 384000 for the second if the first has 375 frames.
        marks.push_back({chapter_title(job.chapters, c, translate), sizes.size() * 1024});
        ASSIGN_OR_RETURN(auto bytes,
                         read_file(job_dir / fmt::format("{:03}.sizes", c), std::size_t{1} << 32));
        parse_frame_sizes(bytes, sizes);
    }
    // The part files one after the other, as one stream.
    std::size_t next = 0;
    File current;
    std::string in_buf(8192, '\0');
    std::size_t in_at = 0, in_len = 0;
    ByteReader reader = [&](std::span<char> out) -> Result<std::size_t> {
        std::size_t given = 0;
        // Keeps filling across file boundaries, so a short count is returned only after the last
        // chapter's end.
        while (given < out.size()) {
            if (in_at == in_len) {
                if (!current.is_open()) {
                    if (next >= job.chapters.size()) break;
                    ASSIGN_OR_RETURN(auto f,
                                     File::open_read(job_dir / fmt::format("{:03}.aac", next++)));
                    current = std::move(f);
                }
                ASSIGN_OR_RETURN(auto n, current.read(in_buf));
                // End of this part: closing it makes the next turn open the following one. The
                // buffer positions are still equal, so an empty part is simply passed over.
                if (n == 0) {
                    current = File();
                    continue;
                }
                in_at = 0;
                in_len = n;
            }
            std::size_t n = std::min(out.size() - given, in_len - in_at);
            std::copy_n(in_buf.data() + in_at, n, out.data() + given);
            in_at += n;
            given += n;
        }
        return given;
    };
    Mp4Tags tags;
    tags.title = job.title;
    tags.album = job.title;
    tags.artist = artist_of(job);
    tags.genre = "Audiobook";
    tags.audiobook = true;

    // Written through a temporary file of its own beside the output and renamed over it once
    // whole: a failure leaves nothing of it in the user's folder, and no link there is followed.
    const fs::path out(job.output);
    const fs::path chosen = out.parent_path().empty() ? fs::path(".") : out.parent_path();
    ASSIGN_OR_RETURN(auto folder, Folder::open_chosen(chosen));
    auto write = [&](File& file) -> Status {
        std::string out_buf;
        out_buf.reserve(8192);
        ByteSink sink = [&](std::string_view bytes) -> Status {
            // Gathers small writes into blocks of up to 8192 bytes. What is buffered goes out
            // before a larger piece is written directly, which keeps the bytes in order.
            if (out_buf.size() + bytes.size() > 8192) {
                RETURN_IF_ERROR(file.write(out_buf));
                out_buf.clear();
                if (bytes.size() > 8192) return file.write(bytes);
            }
            out_buf.append(bytes);
            return {};
        };
        RETURN_IF_ERROR(write_mp4_stream(sink, sizes, reader, tags, marks));
        // Writes the remainder still in the buffer; without it the file would lose its end.
        return file.write(out_buf);
    };
    RETURN_IF_ERROR(folder.replace_with(out.filename().string(), write));
    std::error_code ec;
    // Reached only once the M4B is in place, so after a failure the parts remain for another
    // attempt. Removal errors are ignored, and the .secs files stay for chapter_secs.
    for (std::size_t c = 0; c < job.chapters.size(); ++c) {
        fs::remove(job_dir / fmt::format("{:03}.aac", c), ec);
        fs::remove(job_dir / fmt::format("{:03}.sizes", c), ec);
    }
    return {};
}

}  // namespace quenlo
