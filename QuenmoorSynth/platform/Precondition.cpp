#include "QuenmoorSynth/platform/Precondition.hpp"

#include <cstdio>
#include <cstdlib>

namespace QuenmoorSynth::detail {

void preconditionFailure(const char* condition, const char* message, const char* file, int line) {
    // stdio, not iostreams: this may run on any thread, including one that must not allocate.
    std::fprintf(stderr, "Quenmoor precondition failed: %s (%s) at %s:%d\n", message, condition, file, line);
    std::fflush(stderr);
    std::abort();
}

} // namespace QuenmoorSynth::detail
