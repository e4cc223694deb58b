// Hints to the system about how the program uses its memory.
#pragma once

#include <cstddef>

namespace quenlo::platform {

// Asks the system to back the whole pages of `bytes` bytes from `data`, memory the caller owns
// and is about to write from start to end, with large pages. Filling a fresh buffer of tens of
// megabytes otherwise takes one page fault per 4 KiB, and in a virtual machine those faults can
// cost more than the work that fills the buffer. Buffers under a few megabytes are left alone.
// Only a hint: the contents and the result of the program do not change.
void prefer_large_pages(void* data, std::size_t bytes);

// Tunes the C heap of the whole process for speech synthesis, which frees and takes again a few
// hundred kilobytes per call: 4 MiB stay spare at the heap's top, only blocks from 4 MiB up are
// mapped on their own, and the threads share at most eight arenas. Called at the start of each
// program that synthesises, before its threads start; later calls do nothing, and where the C
// library is not glibc nothing happens.
void tune_heap_for_audio();

// Gives the C heap's free memory back to the system: the whole free pages inside every arena and
// the free top of the main heap. For a moment after a start that took and freed much (the speech
// engine's load and warm-up); the heap's tuned spare top comes back with the next synthesis. Safe
// from any thread; where the C library is not glibc nothing happens.
void release_free_heap();

// Takes out of this process the resident pages of the mapped file (a shared library) that holds
// `address`, where the process has only read them: its code and constant data. They stay in the
// system's file cache and come back on the next touch, as after the system itself reclaimed them,
// so the library works as before; pages the process has written (relocated tables, data) stay
// as they are. For a library that runs much code once, while it starts. The library must stay
// loaded while this runs; an address outside any mapped file does nothing.
void release_read_only_file_pages(const void* address);

}  // namespace quenlo::platform
