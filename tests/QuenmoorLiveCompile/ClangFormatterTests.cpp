// The formatter against the real clang-format, and fake formatters for the failures the real one does not
// show on demand.

#include "QuenmoorLiveCompile/ClangFormatter.hpp"

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace QuenmoorLiveCompile;
namespace fs = std::filesystem;

namespace {

class FormatterTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("TMPDIR", temporary.path().c_str(), 1); }
    void TearDown() override {
        unsetenv("TMPDIR");
        unsetenv("QUENMOOR_CLANG_FORMAT");
        // Every call removes its work folder.
        EXPECT_TRUE(fs::is_empty(temporary.path()));
    }

    void fakeFormatter(const std::string& script) {
        const fs::path path = tools / "clang-format";
        std::ofstream(path) << "#!/bin/sh\n" << script;
        // The script is started as a program, so it needs the execute permission that a newly
        // written file lacks.
        fs::permissions(path, fs::perms::owner_all);
        setenv("QUENMOOR_CLANG_FORMAT", path.c_str(), 1);
    }

    QuenmoorTest::TemporaryFolder temporary;
    // Scripts, inputs and style files go here and not into the other folder, which must end up
    // empty.
    QuenmoorTest::TemporaryFolder tools;
};

} // namespace

TEST_F(FormatterTest, FormatsLikeClangFormatRunByHand) {
    ASSERT_TRUE(ClangFormatter::isAvailable());
    // The inputs cover text without a final newline, empty text and text that ends in one, since
    // the formatter must neither add nor drop that newline.
    for (const std::string source : {"int  x=1;", "", "if(x){y();}\nfor(int i=0;i<3;++i) z(i);\n"}) {
        const fs::path file = tools / "input.cpp";
        std::ofstream(file) << source;
        const auto byHand =
            QuenmoorTest::runTool({"clang-format", "--style={BasedOnStyle: LLVM, IndentWidth: 4}",
                                   "--assume-filename=Snippet.cpp", file.string()});
        ASSERT_EQ(byHand.exitCode, 0);
        EXPECT_EQ(ClangFormatter::format(source), byHand.output) << source;
    }
    EXPECT_EQ(ClangFormatter::format("int  x=1;"), "int x = 1;");
}

TEST_F(FormatterTest, AStyleFileIsUsedWhenItExists) {
    const fs::path style = tools / ".clang-format";
    std::ofstream(style) << "BasedOnStyle: LLVM\nIndentWidth: 2\n";
    EXPECT_EQ(ClangFormatter::format("if(x){y();}", style), "if (x) {\n  y();\n}");
    // A style path that does not exist is no error: the built-in style applies, seen in the indent
    // of 4 where the style file gave 2.
    EXPECT_EQ(ClangFormatter::format("if(x){y();}", tools / "missing"), "if (x) {\n    y();\n}");
    // A broken style file is the real formatter's own failure.
    std::ofstream(style, std::ios::trunc) << "IndentWidth: [\n";
    try {
        ClangFormatter::format("int x;", style);
        FAIL() << "a broken style file formatted";
    } catch (const ClangFormatterError& error) {
        EXPECT_EQ(error.kind(), ClangFormatterError::Kind::formatFailed);
        EXPECT_NE(error.exitCode(), 0);
    }
}

TEST_F(FormatterTest, FailuresOfTheFormatterAreReportedWithTheirTexts) {
    struct Case {
        std::string script;
        std::string text;
    };
    // The first script's error text keeps the newline from echo, hence the line break before the
    // bracket. The second exits with 0, so only the check of its output can reject it.
    const std::vector<Case> cases = {
        {"echo 'bad input' >&2\nexit 3\n", "formatFailed(exitCode: 3, stderr: bad input\n)"},
        {"printf '\\377\\376'\n", "ioFailed(clang-format produced non-UTF8 output)"},
    };
    for (const Case& c : cases) {
        fakeFormatter(c.script);
        try {
            ClangFormatter::format("int x;");
            FAIL() << c.script;
        } catch (const ClangFormatterError& error) {
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }
    setenv("QUENMOOR_CLANG_FORMAT", "/nonexistent/clang-format", 1);
    try {
        ClangFormatter::format("int x;");
        FAIL() << "a missing formatter ran";
    } catch (const ClangFormatterError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "ioFailed(clang-format launch failed: No such file or directory)");
    }
}

TEST_F(FormatterTest, AFormatterThatNeverEndsIsStopped) {
    // exec replaces the shell with sleep, so stopping the started process stops the sleep itself
    // and leaves no child behind.
    fakeFormatter("exec sleep 60\n");
    try {
        ClangFormatter::format("int x;", {}, std::chrono::milliseconds(500));
        FAIL() << "the formatter ended";
    } catch (const ClangFormatterError& error) {
        EXPECT_EQ(error.kind(), ClangFormatterError::Kind::ioFailed);
        // The message gives whole seconds, so the limit of 500 ms appears as 0 s.
        EXPECT_EQ(error.detail(), "clang-format timed out after 0 s and was stopped");
    }
}

TEST(UTF8, WellFormedTextOnly) {
    EXPECT_TRUE(isValidUTF8("plain — ✓ 𝄞"));
    // Each text breaks a different rule: a byte that UTF-8 never uses, an overlong form, a
    // surrogate, a value above U+10FFFF and a sequence cut short.
    for (const std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
        EXPECT_FALSE(isValidUTF8(bad)) << bad.size();
}
