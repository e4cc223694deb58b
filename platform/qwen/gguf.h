// Reading the header of a GGUF model file: version, metadata and the tensor table, every length and
// offset checked against the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qwen {

struct GgufValue;
using GgufArray = std::vector<GgufValue>;

// A metadata value: integers of every width become int64 or uint64, floats double.
struct GgufValue {
    std::variant<std::uint64_t, std::int64_t, double, bool, std::string, GgufArray> v;
};

struct GgufTensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::uint32_t type = 0;
    std::uint64_t offset = 0;  // from the start of the data section
    std::uint64_t bytes = 0;
};

struct GgufFile {
    std::uint32_t version = 0;
    std::vector<std::pair<std::string, GgufValue>> metadata;
    std::vector<GgufTensor> tensors;
    std::uint64_t data_offset = 0;  // file offset of the data section
    std::uint64_t file_size = 0;

    const GgufValue* find(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    // An integer of any width, or a float without fraction.
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<std::vector<std::string>> strings(std::string_view key) const;
    const GgufTensor* tensor(std::string_view name) const;
};

// Reads the header, the metadata and the tensor table; the error's one message names what is
// wrong.
quenlo::Result<GgufFile> read_gguf(const char* path);

// The values of a 32-bit float tensor.
quenlo::Result<std::vector<float>> read_f32_tensor(const char* path, const GgufFile& file,
                                                   std::string_view name);

}  // namespace qwen
