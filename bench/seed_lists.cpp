// Writes a data folder holding a long history and a large library in the stores' own formats, for
// bench/frontend_lists.sh. Usage: seed_lists DATA_DIR ENTRIES DOCUMENTS
#include <cstdio>
#include <string>

#include "apps/studio/src/tests/seeded_lists.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: seed_lists DATA_DIR ENTRIES DOCUMENTS\n");
        return 2;
    }
    quenlo::seeded::write_lists(argv[1], std::stoi(argv[2]), std::stoi(argv[3]));
    return 0;
}
