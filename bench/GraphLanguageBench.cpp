// The graph language's front end over generated programs of about 10 MB: the token stream alone, the
// syntax check that evaluation runs first, parsing with trees, and evaluation. Counter: bytes of program
// text per second.

#include "graphdsl/DSLGraphBuilder.hpp"
#include "graphdsl/DSLParser.hpp"

#include <benchmark/benchmark.h>

#include <string>

using namespace QuenmoorLiveCompile;

namespace {

constexpr size_t programBytes = 10'000'000;

std::string repeatedUpTo(const std::string& line, size_t bytes) {
    std::string text;
    text.reserve(bytes + line.size());
    while (text.size() < bytes)
        text += line;
    return text;
}

// Lines shaped like real ones: calls with labelled arguments, arithmetic, comments and blank lines.
const std::string& mixedProgram() {
    static const std::string text = repeatedUpTo(
        "# a voice\n"
        "lead = OscSin(440 * 1.5, phase: 0.25, mul: 0.1) + Pan2(OscSin(3), pan: -0.5) * (0.25 - 1 / 8)\n"
        "\n"
        "bass = Clip.Control(LFSawtooth(55), lo: -1_000, hi: 2.5e3)\n",
        programBytes);
    return text;
}

// One number per line: the program of the most statements per byte.
const std::string& numberProgram() {
    static const std::string text = repeatedUpTo("1\n", programBytes);
    return text;
}

void setBytes(benchmark::State& state, const std::string& text) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void TokenStream(benchmark::State& state) {
    const std::string& text = mixedProgram();
    for (auto _ : state) {
        DSLTokenStream stream(text);
        int64_t tokens = 0;
        while (stream.next().kind != DSLToken::Kind::eof)
            ++tokens;
        benchmark::DoNotOptimize(tokens);
    }
    setBytes(state, text);
}
BENCHMARK(TokenStream)->Unit(benchmark::kMillisecond);

void Check(benchmark::State& state) {
    const std::string& text = state.range(0) == 0 ? mixedProgram() : numberProgram();
    for (auto _ : state)
        DSLParser::check(text);
    setBytes(state, text);
}
BENCHMARK(Check)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void ParseWithTrees(benchmark::State& state) {
    const std::string& text = mixedProgram();
    for (auto _ : state)
        benchmark::DoNotOptimize(DSLParser::parse(text).statements.size());
    setBytes(state, text);
}
BENCHMARK(ParseWithTrees)->Unit(benchmark::kMillisecond);

// The whole evaluation of 10 MB of numbers, and the report of a "$" on the last line.
void EvaluateNumbers(benchmark::State& state) {
    const std::string text = numberProgram() + (state.range(0) == 0 ? "" : "$");
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(DSLInterpreter::evaluate(text, DSLEmptyResources()).size());
        } catch (const DSLParseError& error) {
            benchmark::DoNotOptimize(error.span());
        }
    }
    setBytes(state, text);
}
BENCHMARK(EvaluateNumbers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
