// The benchmark programs' main: Google Benchmark's own, except for CSV reports. Its CSV reporter takes the
// columns of its counters from the first benchmark it reports and stops the program when a later benchmark
// reports a counter that is not among them, which every program whose benchmarks report different counters
// would do. Here a CSV report keeps every run and writes them all when the program ends, so that the
// columns are those of every benchmark (a benchmark without a counter leaves its cell empty).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace {

class WholeCSVReporter final : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context& context) override {
        csv_.SetOutputStream(&GetOutputStream());
        csv_.SetErrorStream(&GetErrorStream());
        return csv_.ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        runs_.insert(runs_.end(), runs.begin(), runs.end());
    }
    void Finalize() override {
        if (!runs_.empty()) csv_.ReportRuns(runs_);
        csv_.Finalize();
    }

private:
    benchmark::CSVReporter csv_;
    std::vector<Run> runs_;
};

bool hasArgument(int argc, char** argv, std::string_view wanted, bool prefix = false) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (prefix ? argument.substr(0, wanted.size()) == wanted : argument == wanted) return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // Read before Initialize, which takes away the arguments it knows.
    const bool csvDisplay = hasArgument(argc, argv, "--benchmark_format=csv");
    const bool csvFile = hasArgument(argc, argv, "--benchmark_out=", true) &&
                         hasArgument(argc, argv, "--benchmark_out_format=csv");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    WholeCSVReporter display;
    WholeCSVReporter file;
    benchmark::RunSpecifiedBenchmarks(csvDisplay ? &display : nullptr, csvFile ? &file : nullptr);
    benchmark::Shutdown();
    return 0;
}
