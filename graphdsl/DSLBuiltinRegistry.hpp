#pragma once

// The builtin table: every generator name of the graph language at each rate it offers.
//
// Rows come from several files, one per subsystem of generators (graphdsl/rows/*.cpp). Each file registers
// a function returning its rows with a static DSLRowSource:
//
//     namespace {
//     std::vector<DSLBuiltin> mathRows() { return { ... }; }
//     const DSLRowSource source(mathRows);
//     } // namespace
//
// On first use the registry merges every source into one table ordered by name in byte order ("ALaplaceNoise"
// before "Abs"), the audio row of a name directly before its control row. Two rows of one name and rate, or
// two rates of one name with different parameter labels, are a programming error and stop the program.
// The table never changes afterwards; reading it from several threads is safe.

#include "graphdsl/DSLBuiltin.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace QuenmoorLiveCompile {

/// Registers one file's rows. Construct it as a static object of that file: it runs when the library is
/// loaded, before the table is first read.
class DSLRowSource {
public:
    using Rows = std::vector<DSLBuiltin> (*)();
    explicit DSLRowSource(Rows rows);
};

struct DSLBuiltinRegistry {
    DSLBuiltinRegistry() = delete;

    using RatesOfName = std::map<DSLRate, const DSLBuiltin*>;

    /// Every row in table order.
    static const std::vector<DSLBuiltin>& all();
    /// The rows of each name by rate.
    static const std::unordered_map<std::string, RatesOfName>& byName();

    /// The row of a name at a rate. Throws unknownBuiltin for a name without rows and rateUnavailable for
    /// a name without a row at that rate.
    static const DSLBuiltin& lookup(std::string_view name, DSLRate rate);
    /// The rates a name offers; empty for an unknown name (names are case-sensitive).
    static std::set<DSLRate> rates(std::string_view name);

    /// The known name that a misspelt `name` most likely meant (see dslNearestName), or nothing.
    static std::optional<std::string> nearestName(std::string_view name);

    /// The merged table, built from the registered sources.
    static std::vector<DSLBuiltin> makeAll();
    static std::unordered_map<std::string, RatesOfName> makeByName(const std::vector<DSLBuiltin>& rows);
};

} // namespace QuenmoorLiveCompile
