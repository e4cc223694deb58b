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
// hundred kilobytes per call: 4 MiB stay spare at the heap's top, and only blocks from 4 MiB up
// are mapped on their own. Called at the start of each program that synthesises, before its
// threads start; later calls do nothing, and where the C library is not glibc nothing happens.
void tune_heap_for_audio();

}  // namespace quenlo::platform
