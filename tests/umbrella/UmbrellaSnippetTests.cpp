// What a compiled snippet sees: this file includes the umbrella header and nothing else of the library, and
// names one type from every generator folder, so it fails to build when a family's header is not reached
// through QuenmoorSynth/QuenmoorSynth.hpp. A test below checks that the table covers every folder on disk, so
// a new folder is added here with its first family.

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <type_traits>

using namespace QuenmoorSynth;

namespace {

template <class T>
constexpr bool isGenerator = std::is_base_of_v<GeneratorBase, T>;

// One type of each folder, as a snippet would write it.
static_assert(isGenerator<Abs::Audio>);             // math
static_assert(isGenerator<OscSin::Audio>);          // oscillators
static_assert(isGenerator<WhiteNoise::Audio>);      // noise
static_assert(isGenerator<Lag::Audio>);             // filters
static_assert(isGenerator<CombFilter>);             // delays
static_assert(isGenerator<Line::Control>);          // envelopes
static_assert(isGenerator<PlayBuffer::Audio>);      // sampling
static_assert(isGenerator<Demand::Audio>);          // demand
static_assert(isGenerator<Gendy1::Audio>);          // chaos
static_assert(isGenerator<HenonStepped::Audio>);    // chaos
static_assert(isGenerator<BufferGrain>);            // granular
static_assert(isGenerator<Chorus::Audio>);          // effects
static_assert(isGenerator<LSTMAmp>);                // neural
static_assert(std::is_class_v<NeuralAmpModel>);     // neural
static_assert(isGenerator<Pan2>);                   // spatial
static_assert(isGenerator<SpatialDistance::Audio>); // spatial
static_assert(isGenerator<KarplusStrong::Audio>);   // physical
static_assert(std::is_class_v<Pattern<double>>);    // demand/patterns
static_assert(isGenerator<SpectralChain::Audio>);   // spectral
static_assert(isGenerator<FreqTracker>);            // analysis
static_assert(isGenerator<Compressor::Audio>);      // dynamics
static_assert(isGenerator<FreeVerb::Audio>);        // reverbs
static_assert(isGenerator<Gate::Audio>);            // triggers
static_assert(isGenerator<CrossFade::Audio>);       // routing
static_assert(isGenerator<TriodeStage>);            // shaping

/// The folders the assertions above name a type from.
const std::set<std::string> foldersNamedHere = {
    "analysis", "chaos",    "delays",   "demand",  "dynamics", "effects",     "envelopes",
    "filters",  "granular", "math",     "neural",  "noise",    "oscillators", "physical",
    "reverbs",  "routing",  "sampling", "shaping", "spatial",  "spectral",    "triggers",
};

} // namespace

TEST(UmbrellaSnippet, EveryGeneratorFolderHasATypeNamedThroughTheUmbrellaHeader) {
    const std::filesystem::path generators =
        std::filesystem::path(QUENMOOR_SOURCE_DIR) / "QuenmoorSynth" / "generators";
    std::set<std::string> onDisk;
    for (const auto& entry : std::filesystem::directory_iterator(generators))
        if (entry.is_directory()) onDisk.insert(entry.path().filename().string());
    ASSERT_FALSE(onDisk.empty()) << generators;
    for (const std::string& folder : onDisk)
        EXPECT_TRUE(foldersNamedHere.count(folder))
            << "generators/" << folder << " has no type named in tests/umbrella/UmbrellaSnippetTests.cpp";
    for (const std::string& folder : foldersNamedHere)
        EXPECT_TRUE(onDisk.count(folder)) << "generators/" << folder << " is named here but is not on disk";
}
