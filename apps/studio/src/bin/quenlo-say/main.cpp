// quenlo-say: the console companion that makes the desktop program speak or make audio files.
#include <string>
#include <vector>

#include "apps/studio/src/bin/quenlo-say/companion.h"

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    return quenlo::say::companion_main(std::move(words));
}
