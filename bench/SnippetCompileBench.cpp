// Compiling the scratchpad's starter snippet with the system C++ compiler, cold (no precompiled header) and
// after the warm-up has precompiled the snippet headers. Each iteration is a whole compile, link and load.

#include "QuenmoorLiveCompile/LiveCompiler.hpp"
#include "QuenmoorLiveCompile/SnippetHarness.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace QuenmoorLiveCompile;

namespace {

const char* const starterBody =
    "// The snippet body has `SnippetContext& context` in scope.\n"
    "context.play([] { return make<Pan2>(make<OscSin::Audio>(440, 0.0, TableInterpolation::linear, nullptr, "
    "0.15, 0.0), 0, 1, 0); });\n"
    "context.reportMessage(\"playing 440 Hz sine — stereo, centered\");\n";

std::vector<std::string> arguments() {
    return {"-I",
            QUENMOOR_SOURCE_DIR,
            "-L",
            QUENMOOR_LIBRARY_DIR,
            "-lQuenmoorDynamic",
            "-lQuenmoorLiveCompileDynamic",
            "-Xlinker",
            "-rpath",
            "-Xlinker",
            QUENMOOR_LIBRARY_DIR};
}

/// A precompiled-header cache and a temporary folder of the benchmark's own, empty at first.
std::filesystem::path freshCache() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenmoor-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    setenv("XDG_CACHE_HOME", pattern.c_str(), 1);
    setenv("TMPDIR", pattern.c_str(), 1);
    return pattern;
}

void SnippetCompileCold(benchmark::State& state) {
    const auto cache = freshCache();
    const std::string source = SnippetHarness::wrap(starterBody).source;
    for (auto _ : state)
        benchmark::DoNotOptimize(LiveCompiler::compile(source, arguments()).entry);
    std::filesystem::remove_all(cache);
}

void SnippetCompileWarm(benchmark::State& state) {
    const auto cache = freshCache();
    LiveCompiler::prewarm({"-I", QUENMOOR_SOURCE_DIR});
    const std::string source = SnippetHarness::wrap(starterBody).source;
    for (auto _ : state)
        benchmark::DoNotOptimize(LiveCompiler::compile(source, arguments()).entry);
    std::filesystem::remove_all(cache);
}

} // namespace

BENCHMARK(SnippetCompileCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(SnippetCompileWarm)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
