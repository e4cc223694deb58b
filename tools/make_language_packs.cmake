# Packs the translated preview clips of the presets folder into one voice-pack archive per
# language (voices-<lang>-1.zip, the clips side by side) and writes the pack table header with each
# archive's name, size and SHA-256 digest and the packs' base address. The archives carry a fixed
# time stamp, so the same clips always make the same archive; the header is rewritten only when
# its content changes.
#
# cmake -DVOICES_DIR=... -DOUT_DIR=... -DTABLE=... -DPACK_URL=... -P make_language_packs.cmake

foreach(var VOICES_DIR OUT_DIR TABLE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make_language_packs.cmake: ${var} is not set")
  endif()
endforeach()

file(MAKE_DIRECTORY "${OUT_DIR}")
set(entries "")
foreach(lang es de fr pt it ja ru)
  file(GLOB clips RELATIVE "${VOICES_DIR}" "${VOICES_DIR}/*.${lang}.mp3")
  if(NOT clips)
    message(FATAL_ERROR "make_language_packs.cmake: no ${lang} previews in ${VOICES_DIR}")
  endif()
  list(SORT clips)
  set(name "voices-${lang}-1.zip")
  set(archive "${OUT_DIR}/${name}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar cf "${archive}.new" --format=zip --mtime=2020-01-01
      ${clips}
    WORKING_DIRECTORY "${VOICES_DIR}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "make_language_packs.cmake: packing ${name} failed")
  endif()
  file(COPY_FILE "${archive}.new" "${archive}" ONLY_IF_DIFFERENT)
  file(REMOVE "${archive}.new")
  file(SHA256 "${archive}" digest)
  file(SIZE "${archive}" size)
  string(TOLOWER "${digest}" digest)
  string(APPEND entries "    Entry{\"${lang}\", \"${name}\", \"${digest}\", ${size}ULL},\n")
endforeach()

string(REPLACE "\\" "\\\\" url "${PACK_URL}")
string(REPLACE "\"" "\\\"" url "${url}")

set(content "// Generated at build time from the build's voice packs. Do not edit.
#pragma once

#include <array>
#include <cstdint>

namespace quenlo::pack_table {

struct Entry {
    const char* lang;
    const char* name;
    const char* digest;  // SHA-256, lower-case hexadecimal
    std::uint64_t size;
};

inline constexpr std::array<Entry, 7> kPacks = {
${entries}};

// The base address of every archive; empty when the build names no download host.
inline constexpr const char* kPackUrl = \"${url}\";

}  // namespace quenlo::pack_table
")

file(WRITE "${TABLE}.new" "${content}")
file(COPY_FILE "${TABLE}.new" "${TABLE}" ONLY_IF_DIFFERENT)
file(REMOVE "${TABLE}.new")
