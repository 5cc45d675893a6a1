// The LeakSanitizer suppressions of the project, built into every test binary of a sanitizer build: one list,
// in effect however a binary is run (by ctest with or without a preset, or by itself). Leaks in libraries
// outside the project, matched by the library's own frames only.

#include "tests/support/Sanitizers.hpp"

#if QUENMOOR_TEST_UNDER_ASAN
extern "C" const char* __lsan_default_suppressions() {
    // libdbus keeps a small allocation (about 1 KB) made when Qt connects to the session bus at start-up and
    // never frees it; every test that creates a QApplication reports it.
    return "leak:libdbus-1.so\n";
}
#endif
