/*
 * Reads the header of a GGUF model file into a GgufFile and, on request, loads one F32 tensor.
 * read_gguf walks the file strictly forwards through a Reader: magic and version, counts,
 * metadata, tensor entries, then the rounded start of the data. It checks that each tensor fits
 * inside the file but loads no tensor data. The GgufFile lookups then answer from memory, and
 * read_f32_tensor opens the file again using the offsets found earlier.
 */
#include "gguf.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace qwen {

namespace {

constexpr std::uint32_t kMagic = 0x46554747;  // "GGUF" read as a little-endian word
// These limits are checked before memory is claimed or a loop starts, so a damaged count is
// refused at once.
constexpr std::uint64_t kMaxString = 1 << 20;
constexpr std::uint64_t kMaxArray = 1 << 24;
constexpr std::uint64_t kMaxKeys = 1 << 16;
constexpr std::uint64_t kMaxTensors = 1 << 20;
constexpr std::uint32_t kMaxDims = 4;
constexpr int kMaxNesting = 4;

// The values are the type codes stored in the file, so they must not be renumbered.
enum ValueType : std::uint32_t {
    kU8 = 0,
    kI8 = 1,
    kU16 = 2,
    kI16 = 3,
    kU32 = 4,
    kI32 = 5,
    kF32 = 6,
    kBool = 7,
    kString = 8,
    kArray = 9,
    kU64 = 10,
    kI64 = 11,
    kF64 = 12,
};

// Lets a File close itself on every return path, including the many early refusals.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Bytes of `elements` values of a tensor type, as blocks of (elements per block, bytes per block).
std::optional<std::uint64_t> tensor_bytes(std::uint32_t type, std::uint64_t elements) {
    struct Block {
        std::uint32_t type, per_block, bytes;
    };
    static constexpr Block kBlocks[] = {
        {0, 1, 4},    // F32
        {1, 1, 2},    // F16
        {2, 32, 18},  // Q4_0
        {3, 32, 20},  // Q4_1
        {6, 32, 22},  // Q5_0
        {7, 32, 24},  // Q5_1
        {8, 32, 34},  // Q8_0
        {24, 1, 1},   // I8
        {25, 1, 2},   // I16
        {26, 1, 4},   // I32
        {27, 1, 8},   // I64
        {28, 1, 8},   // F64
        {30, 1, 2},   // BF16
    };
    // For type 2, 64 elements make 2 blocks of 32, hence 36 bytes. A count of 40 does not fill
    // whole blocks and is refused, as is a type not in the table.
    for (const Block& b : kBlocks) {
        if (b.type != type) continue;
        if (elements % b.per_block != 0) return std::nullopt;
        std::uint64_t blocks = elements / b.per_block;
        // Tests by division, because the product itself could wrap around to a small number that
        // passes the later size check.
        if (blocks > UINT64_MAX / b.bytes) return std::nullopt;
        return blocks * b.bytes;
    }
    return std::nullopt;
}

// Reads the header in order and keeps two things beside the values: the number of bytes consumed,
// and the first error. Its read methods return false on failure, after which the caller should
// stop, since the position no longer matches a field boundary.
class Reader {
  public:
    explicit Reader(std::FILE* f) : f_(f) {}

    template <class T>
    bool read(T& v) {
        // Copies the bytes as stored, so the host must share the file's byte order and T must be a
        // plain value type.
        if (std::fread(&v, sizeof v, 1, f_) != 1) return fail("the file ends inside its header");
        pos_ += sizeof v;
        return true;
    }

    // A text is a 64-bit length followed by that many bytes, without a terminator. The limit is
    // tested before resize, so the length alone cannot force a huge allocation.
    bool read_string(std::string& s) {
        std::uint64_t n = 0;
        if (!read(n)) return false;
        if (n > kMaxString) return fail("a text of " + std::to_string(n) + " bytes");
        s.resize(n);
        if (n != 0 && std::fread(s.data(), 1, n, f_) != n)
            return fail("the file ends inside its header");
        pos_ += n;
        return true;
    }

    // Reads one value of the given type code. Unsigned integers are widened to 64 bits, signed
    // ones likewise, and floats to double, so the lookups have three number types to handle
    // instead of ten. An array calls this again for each element.
    bool read_value(std::uint32_t type, GgufValue& out, int depth) {
        switch (type) {
            case kU8:
                return read_as<std::uint8_t, std::uint64_t>(out);
            case kI8:
                return read_as<std::int8_t, std::int64_t>(out);
            case kU16:
                return read_as<std::uint16_t, std::uint64_t>(out);
            case kI16:
                return read_as<std::int16_t, std::int64_t>(out);
            case kU32:
                return read_as<std::uint32_t, std::uint64_t>(out);
            case kI32:
                return read_as<std::int32_t, std::int64_t>(out);
            case kU64:
                return read_as<std::uint64_t, std::uint64_t>(out);
            case kI64:
                return read_as<std::int64_t, std::int64_t>(out);
            case kF32:
                return read_as<float, double>(out);
            case kF64:
                return read_as<double, double>(out);
            case kBool: {
                std::uint8_t b = 0;
                if (!read(b)) return false;
                // The file stores a boolean as one byte, and a value other than 0 or 1 suggests
                // the reader is out of step.
                if (b > 1) return fail("a boolean of value " + std::to_string(b));
                out.v = b == 1;
                return true;
            }
            case kString: {
                std::string s;
                if (!read_string(s)) return false;
                out.v = std::move(s);
                return true;
            }
            case kArray: {
                // Metadata values start at depth 0, so arrays may be nested four deep and a fifth
                // level is refused. This bounds the recursion.
                if (depth >= kMaxNesting) return fail("arrays nested too deeply");
                std::uint32_t element_type = 0;
                std::uint64_t n = 0;
                if (!read(element_type) || !read(n)) return false;
                if (n > kMaxArray) return fail("an array of " + std::to_string(n) + " values");
                GgufArray a;
                // Reserves for at most 4,096 elements up front. A larger array grows as its
                // elements are really read, so a false count runs into the end of the file first.
                a.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 4096)));
                for (std::uint64_t i = 0; i < n; ++i) {
                    GgufValue e;
                    if (!read_value(element_type, e, depth + 1)) return false;
                    a.push_back(std::move(e));
                }
                out.v = std::move(a);
                return true;
            }
            default:
                return fail("unknown value type " + std::to_string(type));
        }
    }

    // Keeps the first reason, which is the closest to the cause, and returns false so that callers
    // can write return fail(...).
    bool fail(std::string why) {
        if (error_.empty()) error_ = std::move(why);
        return false;
    }
    const std::string& error() const { return error_; }
    std::uint64_t pos() const { return pos_; }

  private:
    template <class Stored, class Kept>
    bool read_as(GgufValue& out) {
        Stored s{};
        if (!read(s)) return false;
        out.v = static_cast<Kept>(s);
        return true;
    }

    std::FILE* f_;
    std::uint64_t pos_ = 0;
    std::string error_;
};

// The caller gets the system's reason when the file cannot be opened, without the path.
quenlo::Result<File> open(const char* path) {
    File f(std::fopen(path, "rb"));
    if (!f) return quenlo::fail(std::strerror(errno));
    return f;
}

}  // namespace

// A linear search. The pointer leads into metadata and lasts only until that vector changes.
const GgufValue* GgufFile::find(std::string_view key) const {
    for (const auto& [k, v] : metadata)
        if (k == key) return &v;
    return nullptr;
}

// A key holding another type gives the same empty result as a missing key.
std::optional<std::string> GgufFile::string(std::string_view key) const {
    const GgufValue* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&v->v)) return *s;
    return std::nullopt;
}

// Accepts signed, unsigned and floating values as long as the result is exact. An unsigned value
// above INT64_MAX gives nothing instead of turning negative.
std::optional<std::int64_t> GgufFile::integer(std::string_view key) const {
    const GgufValue* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* u = std::get_if<std::uint64_t>(&v->v)) {
        if (*u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(*u);
    }
    if (const auto* i = std::get_if<std::int64_t>(&v->v)) return *i;
    if (const auto* d = std::get_if<double>(&v->v)) {
        // 9e15 lies just below 2^53, the range in which a double holds every whole number exactly.
        // 3.0 becomes 3, while 3.5 is refused.
        if (std::isfinite(*d) && std::floor(*d) == *d && std::fabs(*d) < 9e15)
            return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

// Integers beyond 2^53 may be rounded here; use integer() where the exact value matters.
std::optional<double> GgufFile::number(std::string_view key) const {
    const GgufValue* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* d = std::get_if<double>(&v->v)) return *d;
    if (const auto* u = std::get_if<std::uint64_t>(&v->v)) return static_cast<double>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&v->v)) return static_cast<double>(*i);
    return std::nullopt;
}

// One element that is not a text makes the whole result empty. An empty array is a valid answer
// and gives an empty vector.
std::optional<std::vector<std::string>> GgufFile::strings(std::string_view key) const {
    const GgufValue* v = find(key);
    if (v == nullptr) return std::nullopt;
    const auto* a = std::get_if<GgufArray>(&v->v);
    if (a == nullptr) return std::nullopt;
    std::vector<std::string> out;
    for (const GgufValue& e : *a) {
        const auto* s = std::get_if<std::string>(&e.v);
        if (s == nullptr) return std::nullopt;
        out.push_back(*s);
    }
    return out;
}

const GgufTensor* GgufFile::tensor(std::string_view name) const {
    for (const GgufTensor& t : tensors)
        if (t.name == name) return &t;
    return nullptr;
}

quenlo::Result<GgufFile> read_gguf(const char* path) {
    ASSIGN_OR_RETURN(auto f, open(path));
    std::FILE* fp = f.get();
    // The size is found by seeking to the end, then the position goes back to the start, where
    // Reader begins counting from 0.
    if (std::fseek(fp, 0, SEEK_END) != 0) return quenlo::fail(std::strerror(errno));
    long size = std::ftell(fp);
    if (size < 0) return quenlo::fail(std::strerror(errno));
    std::rewind(fp);

    GgufFile out;
    out.file_size = static_cast<std::uint64_t>(size);
    Reader r(fp);
    // Prefers the reader's own message, so a failed read can pass an empty text. The given reason
    // is used when the bytes were read but make no sense.
    auto refuse = [&](std::string why) {
        return quenlo::fail("not a GGUF model file: " + (r.error().empty() ? why : r.error()));
    };

    std::uint32_t magic = 0;
    if (!r.read(magic)) return refuse("");
    if (magic != kMagic) return refuse("wrong magic number");
    if (!r.read(out.version)) return refuse("");
    if (out.version != 2 && out.version != 3)
        return quenlo::fail("unsupported GGUF version " + std::to_string(out.version));

    std::uint64_t tensor_count = 0, key_count = 0;
    if (!r.read(tensor_count) || !r.read(key_count)) return refuse("");
    if (tensor_count > kMaxTensors) return refuse(std::to_string(tensor_count) + " tensors");
    if (key_count > kMaxKeys) return refuse(std::to_string(key_count) + " metadata keys");

    for (std::uint64_t i = 0; i < key_count; ++i) {
        std::string key;
        std::uint32_t type = 0;
        GgufValue value;
        if (!r.read_string(key) || !r.read(type) || !r.read_value(type, value, 0))
            return refuse("");
        // Lookups return the first match, so a second value for the same key would otherwise be
        // ignored without notice.
        if (out.find(key) != nullptr) return refuse("metadata key \"" + key + "\" given twice");
        out.metadata.emplace_back(std::move(key), std::move(value));
    }

    // The format's default when general.alignment is absent.
    std::uint64_t alignment = 32;
    if (out.find("general.alignment") != nullptr) {
        auto a = out.integer("general.alignment");
        // A power of two shares no bits with the number below it: 32 & 31 is 0, but 48 & 47 is 32.
        if (!a || *a <= 0 || (*a & (*a - 1)) != 0 || *a > 65536)
            return refuse("general.alignment is not a power of two");
        alignment = static_cast<std::uint64_t>(*a);
    }

    for (std::uint64_t i = 0; i < tensor_count; ++i) {
        GgufTensor t;
        std::uint32_t n_dims = 0;
        if (!r.read_string(t.name) || !r.read(n_dims)) return refuse("");
        if (n_dims == 0 || n_dims > kMaxDims)
            return refuse("tensor " + t.name + " has " + std::to_string(n_dims) + " dimensions");
        std::uint64_t elements = 1;
        for (std::uint32_t d = 0; d < n_dims; ++d) {
            std::uint64_t dim = 0;
            if (!r.read(dim)) return refuse("");
            // The zero test must come first, because it also protects the division. The second
            // test refuses a shape whose element count would not fit in 64 bits.
            if (dim == 0 || elements > UINT64_MAX / dim)
                return refuse("tensor " + t.name + " has a bad shape");
            elements *= dim;
            t.dims.push_back(dim);
        }
        if (!r.read(t.type) || !r.read(t.offset)) return refuse("");
        auto bytes = tensor_bytes(t.type, elements);
        if (!bytes) return refuse("tensor " + t.name + " has an unknown type or a partial block");
        t.bytes = *bytes;
        // Offsets count from the start of the data section, not of the file, and each must fall on
        // the alignment.
        if (t.offset % alignment != 0) return refuse("tensor " + t.name + " is not aligned");
        out.tensors.push_back(std::move(t));
    }

    // The data starts at the next multiple of the alignment after the last tensor entry: position
    // 100 with alignment 32 gives 128. This is known only now, so the bounds check needs its own
    // loop.
    out.data_offset = (r.pos() + alignment - 1) / alignment * alignment;
    for (const GgufTensor& t : out.tensors) {
        std::uint64_t room = out.file_size > out.data_offset ? out.file_size - out.data_offset : 0;
        // Subtracts only after the offset is known to fit, so neither step can wrap. With room for
        // 1,000 bytes, a tensor of 64 at offset 960 is refused, as only 40 remain.
        if (t.offset > room || t.bytes > room - t.offset)
            return refuse("tensor " + t.name + " lies beyond the end of the file");
    }
    return out;
}

// file must come from read_gguf on this same path, because its offsets are used without checking
// the header again.
quenlo::Result<std::vector<float>> read_f32_tensor(const char* path, const GgufFile& file,
                                                   std::string_view name) {
    const GgufTensor* t = file.tensor(name);
    if (t == nullptr) return quenlo::fail("no tensor " + std::string(name));
    if (t->type != 0) return quenlo::fail("tensor " + std::string(name) + " is not F32");
    ASSIGN_OR_RETURN(auto f, open(path));
    // The F32 check above makes bytes a multiple of four, so the division is exact.
    std::vector<float> values(t->bytes / sizeof(float));
    std::uint64_t at = file.data_offset + t->offset;
    // fseek takes a long, which has 32 bits on some platforms; the range is tested before the cast
    // so a large offset fails instead of wrapping.
    if (at > static_cast<std::uint64_t>(LONG_MAX) ||
        std::fseek(f.get(), static_cast<long>(at), SEEK_SET) != 0 ||
        std::fread(values.data(), sizeof(float), values.size(), f.get()) != values.size())
        return quenlo::fail("tensor " + std::string(name) + " cannot be read");
    return values;
}

}  // namespace qwen
