/*
 * Collects the row functions that static objects register, merges their rows into one sorted table
 * on first use, and answers name and rate queries from it. The table and its index by name are
 * each built once, on first access, and kept for the life of the program. The index holds pointers
 * into the table, so the table must never be copied, resized or reordered after that. A row source
 * registered after the first access is not seen.
 */
#include "graphdsl/DSLBuiltinRegistry.hpp"

#include "graphdsl/DSLSuggestion.hpp"

#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>

namespace QuenmoorLiveCompile {

namespace {

/// The registered row functions. Function-local so that it exists before the first source registers,
/// whatever order the library's static objects are constructed in.
std::vector<DSLRowSource::Rows>& registeredSources() {
    static std::vector<DSLRowSource::Rows> sources;
    return sources;
}

// Keeps declaration order, so comparing two results also compares the order of parameters.
// Positional arguments are filed by that order, so a call binds the same way at either rate.
std::vector<std::string> labelsOf(const DSLBuiltin& row) {
    std::vector<std::string> labels;
    for (const DSLParameter& parameter : row.parameters)
        labels.push_back(parameter.label);
    return labels;
}

} // namespace

DSLRowSource::DSLRowSource(Rows rows) {
    QM_PRECONDITION(rows != nullptr, "a row source needs a function");
    registeredSources().push_back(rows);
}

std::vector<DSLBuiltin> DSLBuiltinRegistry::makeAll() {
    std::vector<DSLBuiltin> rows;
    for (DSLRowSource::Rows source : registeredSources()) {
        std::vector<DSLBuiltin> contributed = source();
        for (DSLBuiltin& row : contributed)
            rows.push_back(std::move(row));
    }
    // std::string compares as unsigned bytes, which is the table's order of names.
    std::stable_sort(rows.begin(), rows.end(), [](const DSLBuiltin& a, const DSLBuiltin& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.rate < b.rate;
    });
    // Sorting has put equal names side by side, so comparing each row with the one before it finds
    // every clash. Starting at 1 also covers an empty table.
    for (size_t i = 1; i < rows.size(); ++i) {
        if (rows[i].name != rows[i - 1].name) continue;
        QM_PRECONDITION(rows[i].rate != rows[i - 1].rate, "two builtin rows share a name and a rate");
        QM_PRECONDITION(labelsOf(rows[i]) == labelsOf(rows[i - 1]),
                        "the two rates of a builtin name must declare the same parameters");
    }
    // Arguments are filed by label, so a second parameter with the same label could never receive
    // a value of its own.
    for (const DSLBuiltin& row : rows) {
        QM_PRECONDITION(row.makeFunction != nullptr, "a builtin row needs a make function");
        for (size_t i = 0; i < row.parameters.size(); ++i)
            for (size_t j = i + 1; j < row.parameters.size(); ++j)
                QM_PRECONDITION(row.parameters[i].label != row.parameters[j].label,
                                "a builtin row declares a parameter label twice");
    }
    return rows;
}

// The index points into `rows`, so the caller must pass a vector that outlives it, as byName()
// does with the static table.
std::unordered_map<std::string, DSLBuiltinRegistry::RatesOfName>
DSLBuiltinRegistry::makeByName(const std::vector<DSLBuiltin>& rows) {
    std::unordered_map<std::string, RatesOfName> index;
    for (const DSLBuiltin& row : rows)
        index[row.name][row.rate] = &row;
    return index;
}

const std::vector<DSLBuiltin>& DSLBuiltinRegistry::all() {
    static const std::vector<DSLBuiltin> rows = makeAll();
    return rows;
}

const std::unordered_map<std::string, DSLBuiltinRegistry::RatesOfName>& DSLBuiltinRegistry::byName() {
    static const std::unordered_map<std::string, RatesOfName> index = makeByName(all());
    return index;
}

const DSLBuiltin& DSLBuiltinRegistry::lookup(std::string_view name, DSLRate rate) {
    const auto& index = byName();
    const auto found = index.find(std::string(name));
    if (found == index.end()) throw DSLBuildError::unknownBuiltin(std::string(name), nearestName(name));
    const auto row = found->second.find(rate);
    if (row == found->second.end())
        throw DSLBuildError::rateUnavailable(std::string(name), std::string(dslRateRawValue(rate)));
    return *row->second;
}

// The builder relies on the empty result to tell an unknown name from a known one, and on the set
// to choose a default rate.
std::set<DSLRate> DSLBuiltinRegistry::rates(std::string_view name) {
    std::set<DSLRate> result;
    const auto& index = byName();
    if (const auto found = index.find(std::string(name)); found != index.end())
        for (const auto& [rate, row] : found->second)
            result.insert(rate);
    return result;
}

std::optional<std::string> DSLBuiltinRegistry::nearestName(std::string_view name) {
    // The names in table order, so that of two equally near names the first in the table is offered.
    static const std::vector<std::string_view> names = [] {
        // The views refer to names inside the static table. Rows of one name are adjacent, so
        // checking the last entry is enough to list each name once.
        std::vector<std::string_view> list;
        for (const DSLBuiltin& row : all())
            if (list.empty() || list.back() != row.name) list.push_back(row.name);
        return list;
    }();
    return dslNearestName(name, names);
}

} // namespace QuenmoorLiveCompile
