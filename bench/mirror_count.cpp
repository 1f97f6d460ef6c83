// Runs one desktop conversion case's program code and nothing else, for instruction counts by an
// outside counter (valgrind's callgrind natively, an instruction-counting QEMU plugin for the
// tablet's build; see callgrind.sh and armhf-count.sh). Needs no benchmark library, so that it
// cross-builds with the program.
//
//   mirror_count CASE RUNS    one untimed set-up conversion (two for a changing case), then RUNS;
//                             prints the view pixels of one run

#include <cstdio>
#include <cstdlib>

#include "MirrorCases.h"

int main(int argc, char** argv)
{
    const Case* c = argc == 3 ? findCase(argv[1]) : nullptr;
    if (c == nullptr) {
        std::fprintf(stderr, "usage: mirror_count CASE RUNS; cases:");
        for (int i = 0; i < CASE_COUNT; ++i)
            std::fprintf(stderr, " %s", CASES[i].name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    const long runs = std::strtol(argv[2], nullptr, 10);
    Runner program(*c, convertDesktop);
    for (long i = 0; i < runs; ++i)
        program.once();
    std::printf("%s %ld runs %lld view pixels per run\n", c->name, runs,
                static_cast<long long>(extentOf(*c).viewPixels()));
    return 0;
}
