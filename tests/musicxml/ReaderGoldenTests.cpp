// Every fixture document read into a score and dumped as text equals its reviewed dump (fixtures/NAME.dump).
// With QUENMOOR_WRITE_GOLDEN=1 in the environment the dumps are written instead, for review in the diff.

#include "tests/musicxml/ScoreDump.hpp"

#include "QuenmoorSynth/QuenmoorSynth.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Fixture names found here become one test each, which reads the document and compares its dump
// with the file of the same stem, or rewrites that file in the same folder.
fs::path fixtureFolder() {
    return fs::path(QUENMOOR_SOURCE_DIR) / "tests" / "musicxml" / "fixtures";
}

// A file that cannot be opened gives an empty string, so the caller checks that it exists first.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> fixtureNames() {
    std::vector<std::string> names;
    // Directory order is unspecified; sorting the stems keeps the test order stable.
    for (const auto& entry : fs::directory_iterator(fixtureFolder()))
        if (entry.path().extension() == ".musicxml") names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ReaderGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(ReaderGolden, DumpEqualsTheReviewedOne) {
    const fs::path document = fixtureFolder() / (GetParam() + ".musicxml");
    const fs::path golden = fixtureFolder() / (GetParam() + ".dump");
    const std::string dump = QuenmoorTest::dumpScore(QuenmoorSynth::scoreFromMusicXMLFile(document.string()));
    // Only the exact value "1" writes. This comes before the existence check, so a new fixture can
    // get its first dump.
    if (const char* write = std::getenv("QUENMOOR_WRITE_GOLDEN"); write && std::string(write) == "1") {
        std::ofstream(golden) << dump;
        GTEST_SKIP() << "wrote " << golden;
    }
    ASSERT_TRUE(fs::exists(golden)) << golden;
    EXPECT_EQ(dump, readText(golden));
}

// GoogleTest names allow no hyphens: "a-b" becomes "a_b", so stems differing only there would
// clash.
INSTANTIATE_TEST_SUITE_P(Fixtures, ReaderGolden, ::testing::ValuesIn(fixtureNames()), [](const auto& info) {
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

} // namespace
