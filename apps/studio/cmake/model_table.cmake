# Writes the model table header from the model files the build made: the name, size and SHA-256
# digest of each file, and the base addresses of the two model folders. The header is rewritten
# only when its content changes, so an unchanged model set recompiles nothing.
#
# cmake -DMODELS_DIR=... -DOUT=... -DSPEECH_URL=... -DWATERMARK_URL=... -P model_table.cmake

foreach(var MODELS_DIR OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "model_table.cmake: ${var} is not set")
  endif()
endforeach()

function(c_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

set(entries "")
foreach(pair
    "kTalker=qwen-talker-0.6b-base-Q8_0.gguf"
    "kTokenizer=qwen-tokenizer-12hz-F32.gguf"
    "kGenerator=audioseal-16bit-generator.onnx"
    "kDetector=audioseal-16bit-detector.onnx")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 constant)
  list(GET pair 1 name)
  set(path "${MODELS_DIR}/${name}")
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "model_table.cmake: the model file ${path} is missing")
  endif()
  file(SHA256 "${path}" digest)
  file(SIZE "${path}" size)
  string(TOLOWER "${digest}" digest)
  string(APPEND entries
    "inline constexpr Entry ${constant}{\"${name}\", \"${digest}\", ${size}ULL};\n")
endforeach()

c_string(speech_url "${SPEECH_URL}")
c_string(watermark_url "${WATERMARK_URL}")

set(content "// Generated at build time from the build's model files. Do not edit.
#pragma once

#include <cstdint>

namespace quenlo::model_table {

struct Entry {
    const char* name;
    const char* digest;  // SHA-256, lower-case hexadecimal
    std::uint64_t size;
};

${entries}
// Base addresses; empty when the build names no download host.
inline constexpr const char* kSpeechUrl = ${speech_url};
inline constexpr const char* kWatermarkUrl = ${watermark_url};

}  // namespace quenlo::model_table
")

file(WRITE "${OUT}.new" "${content}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
