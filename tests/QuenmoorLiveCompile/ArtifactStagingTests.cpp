// Staging the snippet artifacts into a per-user folder: the layout, the receipt that keeps a current copy
// untouched, and the refusal to replace a folder that is not a staging root.

#include "QuenmoorLiveCompile/ArtifactStaging.hpp"
#include "QuenmoorLiveCompile/HeldFolder.hpp"
#include "QuenmoorLiveCompile/LiveCompiler.hpp"

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

using namespace QuenmoorLiveCompile;
namespace fs = std::filesystem;

namespace {

// These tests run the staging code on small fake source folders and then inspect the files it
// leaves on disk. The fixture points XDG_DATA_HOME at a temporary folder, so calls without a
// destination stage below it, and each test starts from a fresh source and an empty data folder.
// Stage, receipt and source stamp are checked together: a receipt close enough to the stamp means
// no copying, anything else means a full replacement. The later tests cover sources that lack
// headers and leftover copies, and one runs sweeps on a second thread against a staging in
// progress.
std::string readText(const fs::path& path) {
    const auto bytes = QuenmoorTest::readFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

class StagingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // This has to be set before a test asks for the default staged folder, which is looked up
        // below this path; without it the tests would write into the user's own data folder.
        setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        fs::create_directories(source / "include" / "QuenmoorSynth");
        std::ofstream(source / "include" / "QuenmoorSnippetPrelude.hpp") << "// prelude\n";
        std::ofstream(source / "include" / "QuenmoorSynth" / "QuenmoorSynth.hpp") << "// umbrella\n";
        std::ofstream(source / "libQuenmoorDynamic.so.0.1.0") << "engine";
        // The plain library name is a link to the versioned file, as in an ordinary shared library
        // build, so staging has to cope with a link in the source.
        fs::create_symlink("libQuenmoorDynamic.so.0.1.0", source / "libQuenmoorDynamic.so");
        std::ofstream(source / "libOther.so") << "other";
        // Libraries that snippets never load.
        std::ofstream(source / "libQuenmoorLiveCompileUIDynamic.so") << "window";
        std::ofstream(source / "libQuenmoorFFmpeg.so") << "ffmpeg";
        std::ofstream(source / "libQuenmoorLiveCompileDynamic.so") << "live";
    }
    void TearDown() override { unsetenv("XDG_DATA_HOME"); }

    QuenmoorTest::TemporaryFolder data;
    QuenmoorTest::TemporaryFolder sourceFolder;
    // Members are initialised in the order they are declared, so this must stay below
    // sourceFolder, whose path it copies.
    const fs::path source = sourceFolder.path();
};

} // namespace

TEST_F(StagingTest, StagesTheLayoutOnceAndLeavesACurrentCopyAlone) {
    const fs::path staged = data.path() / "QuenmoorScratch" / "LiveCompile";
    EXPECT_EQ(ArtifactStaging::stagedArtifactsDir(), staged);
    ASSERT_EQ(ArtifactStaging::stageArtifacts(source), staged);
    EXPECT_EQ(readText(staged / "include" / "QuenmoorSnippetPrelude.hpp"), "// prelude\n");
    EXPECT_EQ(readText(staged / "include" / "QuenmoorSynth" / "QuenmoorSynth.hpp"), "// umbrella\n");
    // symlink_status does not follow links, so this fails if the link itself was copied. The
    // staged library has to be a real file holding the bytes of the link's target, because the
    // versioned name is not what snippets are given.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(staged / "libQuenmoorDynamic.so")));
    EXPECT_EQ(readText(staged / "libQuenmoorDynamic.so"), "engine");
    EXPECT_EQ(readText(staged / "libQuenmoorLiveCompileDynamic.so"), "live");
    // Staging picks libraries by name: one without the expected name and two with the Quenmoor
    // prefix all stay behind, so a match on the prefix alone would fail here.
    for (const char* unloaded : {"libOther.so", "libQuenmoorLiveCompileUIDynamic.so", "libQuenmoorFFmpeg.so"})
        EXPECT_FALSE(fs::exists(staged / unloaded)) << unloaded;
    const auto receipt = ArtifactStaging::readStageReceipt(staged);
    ASSERT_TRUE(receipt.has_value());
    // The receipt stores the source's stamp at the time of the copy, and this same number is what
    // later decides whether the copy is current.
    EXPECT_EQ(*receipt, ArtifactStaging::sourceStamp(source));
    EXPECT_TRUE(ArtifactStaging::isStageCurrent(staged, source));
    // Nothing is left beside the staged folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(staged.parent_path()), fs::directory_iterator()), 1);

    // A second call changes nothing: the same files, the same dates.
    const auto before = fs::last_write_time(staged / "include" / "QuenmoorSnippetPrelude.hpp");
    // The receipt's text is compared as well as the header's date, so a second call that rewrote
    // either one would show.
    const auto receiptBefore = readText(staged / ".stage-receipt");
    ASSERT_EQ(ArtifactStaging::stageArtifacts(source), staged);
    EXPECT_EQ(fs::last_write_time(staged / "include" / "QuenmoorSnippetPrelude.hpp"), before);
    EXPECT_EQ(readText(staged / ".stage-receipt"), receiptBefore);

    // A header changed in place makes the copy stale, and the next call replaces it.
    std::ofstream(source / "include" / "QuenmoorSnippetPrelude.hpp") << "// prelude 2\n";
    // Receipts within one second of the stamp still count as current, and this test runs faster
    // than that. Moving the date an hour ahead puts the change clearly outside the tolerance.
    fs::last_write_time(source / "include" / "QuenmoorSnippetPrelude.hpp",
                        fs::file_time_type::clock::now() + std::chrono::hours(1));
    EXPECT_FALSE(ArtifactStaging::isStageCurrent(staged, source));
    ASSERT_EQ(ArtifactStaging::stageArtifacts(source), staged);
    EXPECT_EQ(readText(staged / "include" / "QuenmoorSnippetPrelude.hpp"), "// prelude 2\n");
    EXPECT_TRUE(ArtifactStaging::isStageCurrent(staged, source));
    EXPECT_EQ(std::distance(fs::directory_iterator(staged.parent_path()), fs::directory_iterator()), 1);
}

// The two entry points refuse in different ways: stageArtifacts returns nullopt, while
// copyArtifacts throws an error that names the folder.
TEST_F(StagingTest, AnUnrelatedFolderIsNeverReplaced) {
    const fs::path unrelated = data.path() / "mine";
    fs::create_directories(unrelated);
    std::ofstream(unrelated / "notes.txt") << "keep me";
    EXPECT_EQ(ArtifactStaging::stageArtifacts(source, unrelated), std::nullopt);
    try {
        ArtifactStaging::copyArtifacts(source, unrelated);
        // FAIL returns from the test, so it is reached only if nothing was thrown; another
        // exception type would pass the handler below and fail the test too.
        FAIL() << "an unrelated folder was taken";
    } catch (const ArtifactStagingError& error) {
        EXPECT_EQ(std::string(error.what()), "destinationNotAStagingRoot(" + unrelated.string() + ")");
    }
    // The counts show that the refusal comes without side effects: the folder still has its one
    // file, and the data folder still has only "mine", with no half-made copy next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(unrelated), fs::directory_iterator()), 1);
    EXPECT_EQ(readText(unrelated / "notes.txt"), "keep me");
    EXPECT_EQ(std::distance(fs::directory_iterator(data.path()), fs::directory_iterator()), 1);
    // An empty folder is a staging root.
    fs::create_directories(data.path() / "empty");
    EXPECT_EQ(ArtifactStaging::stageArtifacts(source, data.path() / "empty"), data.path() / "empty");
}

TEST_F(StagingTest, ReceiptsAreReadStrictlyAndCompareWithinOneSecond) {
    const fs::path staged = data.path() / "staged";
    fs::create_directories(staged);
    // The stamp is taken once, before any receipt is written. Receipts go into the staged folder,
    // not the source, so the stamp stays valid for the whole test.
    const double stamp = ArtifactStaging::sourceStamp(source);
    struct Case {
        std::string text;
        std::optional<double> value;
    };
    // Space around the number is accepted, but anything else after it makes the whole receipt
    // unreadable: "12.5 seconds" gives nullopt, not 12.5. An empty file also gives nullopt.
    const std::vector<Case> cases = {{"  12.5\n", 12.5},
                                     {"12", 12.0},
                                     {"word", std::nullopt},
                                     {"12.5 seconds", std::nullopt},
                                     {"", std::nullopt}};
    for (const Case& c : cases) {
        // Truncating matters because the cases share one file, and a shorter text must not keep
        // the tail of a longer one.
        std::ofstream(staged / ".stage-receipt", std::ios::trunc) << c.text;
        EXPECT_EQ(ArtifactStaging::readStageReceipt(staged), c.value) << c.text;
    }
    // The limit itself is included: a receipt 1.0 s behind the stamp is current, one 1.5 s behind
    // is stale. The text must therefore keep enough digits, or rounding could push the 1.0 case
    // over the limit.
    std::ofstream(staged / ".stage-receipt", std::ios::trunc) << ArtifactStaging::receiptText(stamp - 1.0);
    EXPECT_TRUE(ArtifactStaging::isStageCurrent(staged, source));
    std::ofstream(staged / ".stage-receipt", std::ios::trunc) << ArtifactStaging::receiptText(stamp - 1.5);
    EXPECT_FALSE(ArtifactStaging::isStageCurrent(staged, source));
    // A whole number keeps its ".0", and a fraction is written without padding zeros.
    EXPECT_EQ(ArtifactStaging::receiptText(1700000000.0), "1700000000.0");
    EXPECT_EQ(ArtifactStaging::receiptText(0.25), "0.25");
}

// An installed program's library folder: the headers are the installed ones under <prefix>/include/Quenmoor
// (the window's among them, which snippets never reach), and staging copies what snippets need from there.
TEST_F(StagingTest, AnInstalledLibraryFolderStagesTheInstalledHeaders) {
    QuenmoorTest::TemporaryFolder prefix;
    const fs::path lib = prefix / "lib";
    const fs::path headers = prefix / "include" / "Quenmoor";
    fs::create_directories(lib);
    fs::create_directories(headers / "QuenmoorSynth" / "engine");
    fs::create_directories(headers / "QuenmoorLiveCompileUI");
    std::ofstream(headers / "QuenmoorSnippetPrelude.hpp") << "// installed prelude\n";
    std::ofstream(headers / "QuenmoorSynth" / "engine" / "SynthesisEngine.hpp") << "// engine\n";
    std::ofstream(headers / "QuenmoorLiveCompileUI" / "ScratchEditor.hpp") << "#include <QWidget>\n";
    std::ofstream(lib / "libQuenmoorDynamic.so") << "engine";
    std::ofstream(lib / "libQuenmoorLiveCompileDynamic.so") << "live";
    std::ofstream(lib / "libQuenmoorLiveCompileUIDynamic.so") << "window";

    // The folder has libraries but no headers of its own, so it does not count as populated.
    // Staging still works from it because snippetHeadersDir finds the headers through the prefix
    // next to it.
    EXPECT_FALSE(ArtifactStaging::isArtifactsDirPopulated(lib));
    EXPECT_EQ(ArtifactStaging::snippetHeadersDir(lib), headers);
    const fs::path staged = data.path() / "QuenmoorScratch" / "LiveCompile";
    ASSERT_EQ(ArtifactStaging::stageArtifacts(lib), staged);
    EXPECT_EQ(readText(staged / "include" / "QuenmoorSnippetPrelude.hpp"), "// installed prelude\n");
    EXPECT_EQ(readText(staged / "include" / "QuenmoorSynth" / "engine" / "SynthesisEngine.hpp"),
              "// engine\n");
    // The window's headers include Qt, so a copy of them would be of no use to snippets; their
    // absence shows that the header tree is filtered and not copied whole.
    EXPECT_FALSE(fs::exists(staged / "include" / "QuenmoorLiveCompileUI"));
    EXPECT_EQ(readText(staged / "libQuenmoorLiveCompileDynamic.so"), "live");
    EXPECT_FALSE(fs::exists(staged / "libQuenmoorLiveCompileUIDynamic.so"));
    // A staged folder carries its own include folder, so the lookup ends there and the installed
    // layout no longer matters.
    EXPECT_EQ(ArtifactStaging::snippetHeadersDir(staged), staged / "include");
}

// A reinstall without the snippet headers (newer libraries, no prelude) leaves the working copy in place.
TEST_F(StagingTest, ASourceWithoutSnippetHeadersNeverReplacesAWorkingCopy) {
    const fs::path staged = data.path() / "QuenmoorScratch" / "LiveCompile";
    ASSERT_EQ(ArtifactStaging::stageArtifacts(source), staged);

    QuenmoorTest::TemporaryFolder bare;
    std::ofstream(bare / "libQuenmoorDynamic.so") << "newer engine";
    // The later date rules out the easy explanation that the old copy stayed because it looked
    // current; the check below confirms that it is stale.
    fs::last_write_time(bare / "libQuenmoorDynamic.so",
                        fs::file_time_type::clock::now() + std::chrono::hours(1));
    // With no prelude to be found there is no header folder at all, and this is what makes both
    // calls below refuse.
    EXPECT_EQ(ArtifactStaging::snippetHeadersDir(bare.path()), std::nullopt);
    EXPECT_FALSE(ArtifactStaging::isStageCurrent(staged, bare.path()));
    EXPECT_EQ(ArtifactStaging::stageArtifacts(bare.path()), std::nullopt);
    EXPECT_THROW(ArtifactStaging::copyArtifacts(bare.path(), staged), ArtifactStagingError);
    // Both files must be the old ones: a refusal that came after the library had been copied would
    // leave "newer engine" here.
    EXPECT_EQ(readText(staged / "include" / "QuenmoorSnippetPrelude.hpp"), "// prelude\n");
    EXPECT_EQ(readText(staged / "libQuenmoorDynamic.so"), "engine");
}

// A program killed while it stages leaves its half copy (some 100 MB) beside the staged folder; the next
// start removes the copies that no running program holds, and only copies of this staged folder.
TEST_F(StagingTest, AStartRemovesTheStagingCopiesThatNoRunningProgramHolds) {
    const fs::path staged = data.path() / "QuenmoorScratch" / "LiveCompile";
    fs::create_directories(staged.parent_path());
    const auto named = [&](const std::string& name) { return staged.parent_path() / name; };
    // The same hex is used again in two of the folders below, so those differ from the abandoned
    // one only in the front part of their names.
    const std::string hex = LiveCompiler::newUUIDHex();
    const fs::path abandoned = named(".LiveCompile.staging-" + hex);
    fs::create_directories(abandoned / "include" / "QuenmoorSynth");
    std::ofstream(abandoned / "libQuenmoorDynamic.so") << "half";
    // This folder's name has the same form as the abandoned one, so only the hold can save it. The
    // object must stay in scope until the sweep is over, since the hold belongs to it.
    const HeldFolder held =
        HeldFolder::create(named(".LiveCompile.staging-" + LiveCompiler::newUUIDHex()), 0700);
    // Three near misses: a suffix that is not a generated id, a copy belonging to another folder
    // name, and a name without the leading dot. A looser name match would delete one of them.
    const std::vector<fs::path> others = {named(".LiveCompile.staging-notours"),
                                          named(".Other.staging-" + hex),
                                          named("LiveCompile.staging-" + hex)};
    for (const fs::path& other : others)
        fs::create_directories(other);
    std::set<fs::path> expected(others.begin(), others.end());
    // The expected set is read from the disk, so it also takes in the held folder and whatever
    // else HeldFolder::create may have put beside it.
    for (const auto& entry : fs::directory_iterator(staged.parent_path()))
        if (entry.path() != abandoned) expected.insert(entry.path());

    // The result is the number of folders removed. Without an argument the sweep works beside the
    // default staged folder.
    EXPECT_EQ(ArtifactStaging::removeAbandonedStagingFolders(), 1);
    std::set<fs::path> left;
    for (const auto& entry : fs::directory_iterator(staged.parent_path()))
        left.insert(entry.path());
    EXPECT_EQ(left, expected);
}

// A start that sweeps while another program stages must leave that program's copy alone: staging after
// staging, each swept again and again while it runs, ends with a complete staged folder.
TEST_F(StagingTest, ASweepNeverTakesTheCopyOfAProgramStagingNow) {
    // Enough to copy that the copy takes a while.
    for (int i = 0; i < 64; ++i)
        std::ofstream(source / "include" / "QuenmoorSynth" / ("Part" + std::to_string(i) + ".hpp"))
            << std::string(1 << 18, 'x');
    // Sweeps that found a copy being assembled; without its hold a few of them are enough to take one.
    int seen = 0;
    // How often a sweep meets a copy depends on thread timing, so the loop runs until 50
    // sightings, with 100 attempts as the upper bound.
    for (int attempt = 0; attempt < 100 && seen < 50; ++attempt) {
        // A new parent for each attempt leaves no current copy to reuse, so every staging has to
        // copy all the files again.
        QuenmoorTest::TemporaryFolder destinationParent;
        const fs::path destination = destinationParent / "LiveCompile";
        // Atomic because both threads use it. The counter can be a plain int: only the sweeping
        // thread changes it, and the main thread reads it after the join.
        std::atomic<bool> done = false;
        std::thread sweeping([&] {
            while (!done) {
                std::error_code ignored;
                // Sightings are counted just before the sweep, so each one stands for a copy that
                // the following call could have taken.
                for (const auto& entry : fs::directory_iterator(destinationParent.path(), ignored))
                    if (entry.path().filename().string().starts_with(".LiveCompile.staging-")) ++seen;
                ArtifactStaging::removeAbandonedStagingFolders(destination);
            }
        });
        const auto result = ArtifactStaging::stageArtifacts(source, destination);
        // The flag is set and the thread joined before any assertion, because ASSERT_EQ returns on
        // failure and destroying a thread that is still joinable ends the program.
        done = true;
        sweeping.join();
        ASSERT_EQ(result, destination) << "attempt " << attempt;
        // Part63 is the last file written to the source; finding all 262144 bytes of it shows that
        // the copy was not cut short.
        EXPECT_EQ(readText(destination / "include" / "QuenmoorSynth" / "Part63.hpp").size(), size_t{1} << 18);
    }
    EXPECT_GE(seen, 50) << "too few sweeps ran while a copy was assembled";
}

// This one runs without the fixture, against the folder of the library the test program really
// uses, so it needs a finished build and no staged files.
TEST(ArtifactStagingDefaults, TheBuildFolderIsFoundFromTheLibrary) {
    const auto build = ArtifactStaging::currentBuildDir();
    ASSERT_TRUE(build.has_value());
    EXPECT_TRUE(ArtifactStaging::hasQuenmoorLibrary(*build));
}
