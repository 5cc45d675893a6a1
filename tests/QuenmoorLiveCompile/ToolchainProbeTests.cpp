// The toolchain probe's decision rule over made-up lookups, and its default lookups on this machine and
// with a compiler that lacks its standard library.

#include "QuenmoorLiveCompile/ToolchainProbe.hpp"

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace QuenmoorLiveCompile;

TEST(ToolchainProbe, DecidesFromWhichLookupsAnswer) {
    struct Case {
        std::optional<std::string> compiler, stdlib, developerDir;
        CxxToolchainStatus expected;
        bool developerDirAsked;
    };
    const std::optional<std::string> none;
    const std::vector<Case> cases = {
        {"/usr/bin/g++", "/usr/lib/libstdc++.so", "/d", CxxToolchainStatus::available, false},
        {"/usr/bin/g++", none, "/d", CxxToolchainStatus::missingStdlib, false},
        {none, none, none, CxxToolchainStatus::missingDeveloperTools, true},
        {none, none, "/usr/share/build-essential", CxxToolchainStatus::missingCompiler, true},
        {none, "/usr/lib/libstdc++.so", none, CxxToolchainStatus::missingDeveloperTools, true},
        // An empty answer counts as found.
        {"", "", none, CxxToolchainStatus::available, false},
        {none, none, "", CxxToolchainStatus::missingCompiler, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> calls;
        ToolchainProbe probe([&] { return calls.push_back("compiler"), c.compiler; },
                             [&] { return calls.push_back("stdlib"), c.stdlib; },
                             [&] { return calls.push_back("developerDir"), c.developerDir; });
        EXPECT_EQ(probe.status(), c.expected);
        std::vector<std::string> expectedCalls = {"compiler", "stdlib"};
        if (c.developerDirAsked) expectedCalls.push_back("developerDir");
        EXPECT_EQ(calls, expectedCalls);
    }
}

// The snippet headers are asked for only once the compiler and its library are there; without them every
// snippet fails, so the check says so instead of "available".
TEST(ToolchainProbe, MissingSnippetHeadersAreNoticed) {
    struct Case {
        std::optional<std::string> compiler, stdlib, headers;
        CxxToolchainStatus expected;
        bool headersAsked;
    };
    const std::optional<std::string> none;
    const std::vector<Case> cases = {
        {"/usr/bin/g++", "/l", "/prefix/include/Quenmoor", CxxToolchainStatus::available, true},
        {"/usr/bin/g++", "/l", none, CxxToolchainStatus::missingSnippetHeaders, true},
        {"/usr/bin/g++", none, none, CxxToolchainStatus::missingStdlib, false},
        {none, "/l", none, CxxToolchainStatus::missingCompiler, false},
    };
    for (const Case& c : cases) {
        bool asked = false;
        ToolchainProbe probe([&] { return c.compiler; }, [&] { return c.stdlib; },
                             [] { return std::optional<std::string>("/usr/share/build-essential"); },
                             [&] { return asked = true, c.headers; });
        EXPECT_EQ(probe.status(), c.expected);
        EXPECT_EQ(asked, c.headersAsked);
    }
}

TEST(ToolchainProbe, ThisMachineHasTheWholeToolchain) {
    const auto status = ToolchainProbe::makeDefault().status();
    std::printf("%s\n", std::string(cxxToolchainStatusName(status)).c_str());
    EXPECT_EQ(status, CxxToolchainStatus::available);
    EXPECT_EQ(ToolchainProbe::developerDirViaBuildEssential(), "/usr/share/build-essential");
}

TEST(ToolchainProbe, ACompilerWithoutItsStandardLibraryIsMissingStdlib) {
    QuenmoorTest::TemporaryFolder folder;
    const auto fake = folder / "g++";
    // What a compiler answers when the library's development files are absent: the bare name.
    std::ofstream(fake) << "#!/bin/sh\necho libstdc++.so\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    setenv("QUENMOOR_CXX", fake.c_str(), 1);
    const auto status = ToolchainProbe::makeDefault().status();
    unsetenv("QUENMOOR_CXX");
    std::printf("%s\n", std::string(cxxToolchainStatusName(status)).c_str());
    EXPECT_EQ(status, CxxToolchainStatus::missingStdlib);

    // No compiler anywhere: the PATH empty and a compiler name that resolves to nothing is not possible
    // through the environment alone, so the compiler lookup is replaced.
    ToolchainProbe noCompiler([] { return std::optional<std::string>(); },
                              &ToolchainProbe::defaultStdlibResolver,
                              &ToolchainProbe::developerDirViaBuildEssential);
    EXPECT_EQ(noCompiler.status(), CxxToolchainStatus::missingCompiler);
}
