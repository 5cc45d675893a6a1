// The LeakSanitizer suppressions of tests/sanitizers/lsan-suppressions.txt, built into every test binary of a
// sanitizer build, so that a binary run by itself (or by ctest without the asan preset's environment) leaves
// out the same leaks of system libraries as the preset does.

#include "tests/support/Sanitizers.hpp"

#if QUENMOOR_TEST_UNDER_ASAN
extern "C" const char* __lsan_default_suppressions() {
    // libdbus keeps about 1 KB made when Qt connects to the session bus, and never frees it.
    return "leak:libdbus-1.so\n";
}
#endif
