# libFuzzer targets. g++ compiles the code under test with its coverage hook
# (-fsanitize-coverage=trace-pc) and each target is linked with clang's libFuzzer runtime (clang 14
# cannot compile std::expected); tools/fuzz/coverage.cpp turns the hook into libFuzzer's 8-bit
# counters. Every target is listed in <build>/fuzz_targets.txt, which scripts/sanitize reads to run
# them all; `fuzz_targets` builds them and their seed programs.
option(QUENLO_FUZZ "Build the libFuzzer targets" OFF)
set(QUENLO_FUZZ_RUNTIME "")
if(QUENLO_FUZZ)
  file(GLOB _fuzzer_runtime /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  if(_fuzzer_runtime)
    list(GET _fuzzer_runtime 0 QUENLO_FUZZ_RUNTIME)
    add_custom_target(fuzz_targets)
  else()
    message(WARNING "QUENLO_FUZZ: clang's libFuzzer runtime is not installed; no fuzz targets")
  endif()
endif()
set(_fuzz_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)

# quenlo_fuzz_instrument(target): the target's own code reports its coverage to libFuzzer, and a
# conversion of a floating-point value out of its integer type's range (undefined, and not part of
# g++'s -fsanitize=undefined) ends the run too.
function(quenlo_fuzz_instrument target)
  target_compile_options(${target} PRIVATE ${_fuzz_sanitizers} -fsanitize=float-cast-overflow
    -fsanitize-coverage=trace-pc)
endfunction()

# quenlo_fuzz_target(NAME SOURCES ... [COVER source...] [LIBS ...] [SEEDS folder]
#                    [SEED_PROGRAM target] [MAX_LEN bytes])
# One libFuzzer executable. COVER names the sources of the code under test: they are compiled once
# more with the coverage hook and linked ahead of LIBS, so the archive members of the same files
# are never taken. Its seed inputs are the files of SEEDS (a folder of the source tree) and what
# SEED_PROGRAM writes: run with the corpus folder, it writes into <corpus>/<NAME>/. MAX_LEN bounds
# the inputs libFuzzer makes (16 KiB unless given). Nothing is defined without QUENLO_FUZZ.
function(quenlo_fuzz_target name)
  if(NOT QUENLO_FUZZ_RUNTIME)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS;SEED_PROGRAM;MAX_LEN" "SOURCES;COVER;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tools/fuzz/coverage.cpp)
  target_compile_options(${name} PRIVATE ${_fuzz_sanitizers})
  if(F_COVER)
    # Named as a library of its folder: <folder>_<name without fuzz_>.
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "^apps/studio/src/" "studio/" folder "${folder}")
    string(REGEX REPLACE "[/-]" "_" covered "${folder}")
    string(REGEX REPLACE "^fuzz_" "" part "${name}")
    set(covered ${covered}_${part})
    add_library(${covered} OBJECT ${F_COVER})
    target_link_libraries(${covered} PRIVATE ${F_LIBS})
    quenlo_fuzz_instrument(${covered})
    target_link_libraries(${name} PRIVATE ${covered})
  endif()
  # The runtime's own trace-pc hook only reports that the hook is unsupported; ours, linked first,
  # takes its place.
  target_link_options(${name} PRIVATE ${_fuzz_sanitizers} -Wl,--allow-multiple-definition)
  target_link_libraries(${name} PRIVATE ${F_LIBS} ${QUENLO_FUZZ_RUNTIME} dl Threads::Threads)
  add_dependencies(fuzz_targets ${name})
  set(seeds -)
  if(F_SEEDS)
    get_filename_component(seeds ${F_SEEDS} ABSOLUTE)
  endif()
  set(program -)
  if(F_SEED_PROGRAM)
    set(program $<TARGET_FILE:${F_SEED_PROGRAM}>)
    add_dependencies(fuzz_targets ${F_SEED_PROGRAM})
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 16384)
  endif()
  set_property(GLOBAL APPEND PROPERTY quenlo_fuzz_lines
    "${name}\t$<TARGET_FILE:${name}>\t${seeds}\t${program}\t${F_MAX_LEN}\n")
endfunction()

# Writes <build>/fuzz_targets.txt, one line per target: name, executable, seed folder, seed
# program, longest input (tab-separated, "-" for none). Called once every folder is read.
function(quenlo_write_fuzz_list)
  get_property(lines GLOBAL PROPERTY quenlo_fuzz_lines)
  string(REPLACE ";" "" content "${lines}")
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${content}")
endfunction()
