/*
 * Checks the table of builtins from several sides: its full content against a checked-in text
 * file, its order and counts, its index by name, its lookups, and what each row does when made
 * without arguments. The helpers turn the table into text for the file comparison; the other tests
 * read the rows directly. Rows are also compared by address, so the table has to stay in one place
 * once it is built. Adding or removing a row means updating both the text file and the fixed
 * counts.
 */
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace QuenmoorLiveCompile;

namespace {

// A source of none has two meanings, told apart by the kind: an optional buffer may be left out
// and prints "none", while any other kind must be given and prints "required".
std::string defaultText(const DSLParameter& parameter) {
    switch (parameter.defaultSource) {
    case DSLParameter::DefaultSource::none:
        return parameter.kind == DSLParameter::Kind::optionalBuffer ? "none" : "required";
    case DSLParameter::DefaultSource::engineSampleRate:
        return "engine";
    case DSLParameter::DefaultSource::generator:
        return "generator";
    case DSLParameter::DefaultSource::constant: {
        char text[64];
        // For a floating-point value, to_chars writes the shortest text that reads back as the
        // same number, whatever the locale, so 0.1 prints as "0.1". It adds no terminating zero,
        // which is why the string is built from the two pointers.
        const auto end = std::to_chars(text, text + sizeof text, parameter.defaultValue).ptr;
        return std::string(text, end);
    }
    }
    return "?";
}

std::string kindText(DSLParameter::Kind kind) {
    switch (kind) {
    case DSLParameter::Kind::signal:
        return "signal";
    case DSLParameter::Kind::number:
        return "number";
    case DSLParameter::Kind::integer:
        return "integer";
    case DSLParameter::Kind::buffer:
        return "buffer";
    case DSLParameter::Kind::optionalBuffer:
        return "optional buffer";
    }
    return "?";
}

/// One line per row: name, rate, labels, kinds and defaults, tab-separated; lists comma-separated.
std::string dumpTable() {
    std::string dump = "name\trate\tlabels\tkinds\tdefaults\n";
    for (const DSLBuiltin& row : DSLBuiltinRegistry::all()) {
        std::string labels, kinds, defaults;
        for (const DSLParameter& parameter : row.parameters) {
            // Decided before anything is appended, so only the first parameter goes without a
            // comma: a signal followed by a number gives "signal,number". kindText never returns
            // an empty string, so the test works even after an empty label.
            const std::string separator = labels.empty() && kinds.empty() ? "" : ",";
            labels += separator + parameter.label;
            kinds += separator + kindText(parameter.kind);
            defaults += separator + defaultText(parameter);
        }
        dump += row.name + "\t" + std::string(dslRateRawValue(row.rate)) + "\t" + labels + "\t" + kinds +
                "\t" + defaults + "\n";
    }
    return dump;
}

} // namespace

TEST(DSLBuiltinRegistry, TableMatchesTheCheckedInTranscription) {
    const std::string path = std::string(QUENMOOR_SOURCE_DIR) + "/tests/graphdsl/builtin-table.tsv";
    std::ifstream file(path);
    // Stops here if the file can't be opened, so the failure shows the path and not a mismatch
    // against empty text.
    ASSERT_TRUE(file) << path;
    std::stringstream expected;
    expected << file.rdbuf();
    // The match is exact, so tabs, line endings and the final newline of the file count too.
    EXPECT_EQ(dumpTable(), expected.str());
}

TEST(DSLBuiltinRegistry, OrderAndShapeOfTheTable) {
    const auto& rows = DSLBuiltinRegistry::all();
    ASSERT_EQ(rows.size(), 306u);
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](const DSLBuiltin& row) { return row.rate == DSLRate::audio; }),
              179);
    // With the order checked below, a name has at most two rows, so 306 rows under 188 names mean
    // that 118 names have both an audio and a control row.
    EXPECT_EQ(DSLBuiltinRegistry::byName().size(), 188u);
    EXPECT_EQ(rows.front().name, "ALaplaceNoise");
    EXPECT_EQ(rows.front().rate, DSLRate::audio);
    EXPECT_EQ(rows.back().name, "ZeroCrossing");
    EXPECT_EQ(rows.back().rate, DSLRate::control);
    // Starts at 1 because each row is compared with the one before it. A repeated pair of name and
    // rate fails both alternatives, so this also rules out duplicates.
    for (size_t i = 1; i < rows.size(); ++i) {
        const DSLBuiltin& previous = rows[i - 1];
        const DSLBuiltin& row = rows[i];
        // Byte order of names; a name's audio row directly before its control row.
        EXPECT_TRUE(
            previous.name < row.name ||
            (previous.name == row.name && previous.rate == DSLRate::audio && row.rate == DSLRate::control))
            << previous.name << " / " << row.name;
    }
    for (const DSLBuiltin& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(row.makeFunction != nullptr);
        // hasDefault and the default's source agree, and "mul", "add" are the last two where present.
        for (size_t i = 0; i < row.parameters.size(); ++i) {
            const DSLParameter& parameter = row.parameters[i];
            // An optional buffer counts as supplied although its source is none, since leaving it
            // out is allowed.
            const bool supplied = parameter.defaultSource != DSLParameter::DefaultSource::none ||
                                  parameter.kind == DSLParameter::Kind::optionalBuffer;
            EXPECT_EQ(parameter.hasDefault, supplied) << parameter.label;
            if (parameter.label == "mul") {
                // With five parameters "mul" must be at index 3 and "add" at index 4.
                EXPECT_EQ(i + 2, row.parameters.size());
            }
            if (parameter.label == "add") {
                EXPECT_EQ(i + 1, row.parameters.size());
            }
        }
        // Compares addresses: the index has to point at the rows of the table itself, not at
        // copies. A missing name or rate makes at() throw, which fails the test.
        EXPECT_EQ(DSLBuiltinRegistry::byName().at(row.name).at(row.rate), &row);
    }
}

TEST(DSLBuiltinRegistry, LookupAndRates) {
    EXPECT_EQ(DSLBuiltinRegistry::rates("ChannelSelect"),
              (std::set<DSLRate>{DSLRate::audio, DSLRate::control}));
    // Names are case-sensitive, and an unknown one gives an empty set here, whereas lookup throws
    // for it.
    EXPECT_TRUE(DSLBuiltinRegistry::rates("channelselect").empty());
    EXPECT_TRUE(DSLBuiltinRegistry::rates("").empty());
    EXPECT_EQ(DSLBuiltinRegistry::lookup("ChannelSelect", DSLRate::control).rate, DSLRate::control);
    try {
        DSLBuiltinRegistry::lookup("Foo", DSLRate::audio);
        FAIL() << "no error";
    } catch (const DSLBuildError& error) {
        EXPECT_EQ(error, DSLBuildError::unknownBuiltin("Foo"));
        EXPECT_EQ(error.description(), "unknown generator 'Foo'");
    }
}

TEST(DSLBuiltinRegistry, EveryRowWithOnlyDefaultsBuildsAndOthersNameTheirFirstRequiredLabel) {
    for (const DSLBuiltin& row : DSLBuiltinRegistry::all()) {
        SCOPED_TRACE(row.name + "." + std::string(dslRateRawValue(row.rate)));
        // Stays null when every parameter has a default; otherwise it holds the first required one
        // in declaration order, which is the one the error must name even if several are missing.
        const DSLParameter* firstRequired = nullptr;
        for (const DSLParameter& parameter : row.parameters)
            if (!parameter.hasDefault && !firstRequired) firstRequired = &parameter;
        if (firstRequired) {
            try {
                row.make({});
                // ADD_FAILURE records the failure and carries on, so the remaining rows are still
                // tried; FAIL would leave the test.
                ADD_FAILURE() << "built without " << firstRequired->label;
            } catch (const DSLBuildError& error) {
                EXPECT_EQ(error, DSLBuildError::missingArgument(row.name, firstRequired->label));
            }
        } else if (row.name == "Pan4") {
            // The bare panner base would only be silence: refused, with a reason.
            try {
                row.make({});
                ADD_FAILURE() << "built the silent base";
            } catch (const DSLBuildError& error) {
                EXPECT_EQ(error.kind(), DSLBuildError::Kind::builtinMakesNoSound);
            }
        } else {
            // Nothing catches an exception here, so a row that throws ends the test before the
            // later rows are reached.
            EXPECT_TRUE(row.make({}).isGenerator());
        }
    }
}

TEST(DSLBuiltinRegistryConcurrency, FirstReadsFromSeveralThreadsSeeOneTable) {
    // The table may already be built by an earlier test; the reads must agree either way.
    std::vector<const DSLBuiltin*> seen(4, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the vector keeps its size, so no lock is needed.
    // The index is captured by value because the loop changes it while threads run.
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = DSLBuiltinRegistry::all().data(); });
    // Joining makes the writes visible to the reads below, and a thread still joinable when
    // destroyed would terminate the program.
    for (auto& thread : threads)
        thread.join();
    for (const DSLBuiltin* rows : seen)
        EXPECT_EQ(rows, DSLBuiltinRegistry::all().data());
}
