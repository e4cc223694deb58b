// How much of the ONNX runtime's library the test process holds in memory.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace quenlo {

// Kilobytes of the runtime library this process has resident.
inline std::uint64_t runtime_resident_kb() {
    std::ifstream smaps("/proc/self/smaps");
    std::uint64_t kb = 0;
    bool runtime = false;
    for (std::string line; std::getline(smaps, line);) {
        if (line.starts_with("Rss:")) {
            if (runtime) kb += std::stoull(line.substr(4));
        } else if (line.find(':') > line.find(' ')) {  // a mapping's first line
            runtime = line.find("libonnxruntime") != std::string::npos;
        }
    }
    return kb;
}

}  // namespace quenlo
