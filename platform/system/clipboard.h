// The system clipboard, as far as the program puts files on it: taken for a moment, emptied,
// given a list of files, let go. The clipboard holds only the files' paths, so the files must
// stay where they are.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>

#include "base/error.h"

namespace quenlo {

class Clipboard {
  public:
    virtual ~Clipboard() = default;

    // Takes the clipboard; fails while another program holds it.
    virtual Status open() = 0;
    virtual Status empty() = 0;
    // Places a list of files, given by their full paths.
    virtual Status set_files(std::span<const std::filesystem::path> files) = 0;
    // Lets the clipboard go after a successful open.
    virtual void close() = 0;
};

// Takes the clipboard, trying up to `tries` times `wait` apart while another program holds it.
// The last failure comes back under "open the clipboard"; nothing is to be closed then.
Status open_clipboard(Clipboard& clipboard, int tries, std::chrono::milliseconds wait);

}  // namespace quenlo
