// The cookbook filters against sox's own biquad given the same coefficients: 2 s of white noise, rendered
// here and by sox from 64-bit float files, compared sample by sample.

#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"

#include "FilterTestSupport.hpp"
#include "tests/support/GeneratorHarness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves the declaration of this variable to the program. It hands the child the same
// environment as the test.
extern char** environ;

using namespace QuenmoorSynth;
using namespace QuenmoorFilterTest;
using QuenmoorTest::GeneratorHarness;

namespace {

constexpr double sampleRate = 48000.0;
// Two seconds at 48000 Hz, and deliberately usable with a remainder: 187 blocks of 512 leave 256
// frames.
constexpr int64_t length = 96000;

/// Runs a program without a shell, standard input and output from and to /dev/null; its exit status, or -1
/// when it could not be started or ran longer than a minute (it is then killed).
int runProgram(const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0 and 1 are replaced in the child only. Standard error stays inherited, so
    // messages of a failing program remain visible.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // The array points into the strings of `arguments`, which must stay alive and unchanged until
    // the spawn has returned.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // The spawn call finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Looks the program up in PATH and returns the error number itself rather than setting errno.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    // Released before the result is tested, so the early return does not leak it.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (true) {
        // Returns 0 at once while the child is still running, which lets the loop check the
        // deadline between short sleeps.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child; without this wait it would remain as a zombie until the
            // test program ends.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Shortest text that reads back as the same double.
std::string exact(double value) {
    char text[64];
    // Writes no terminating zero, so the string is cut at result.ptr. It ignores the locale, so
    // the decimal sign is a point everywhere.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

void writeRaw(const std::filesystem::path& path, const std::vector<double>& samples) {
    // Plain doubles in the machine's byte order without a header, so the reader has to be told the
    // format, rate and channel count.
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(double)));
}

std::vector<double> readRaw(const std::filesystem::path& path) {
    // Opened at the end so that tellg gives the size in bytes; the position must go back to 0
    // before reading. A missing file gives an empty vector, which the size check in the test then
    // catches.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return {};
    const auto bytes = static_cast<size_t>(file.tellg());
    std::vector<double> samples(bytes / sizeof(double));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(double)));
    return samples;
}

// Every factory returns the common base, so filters with different parameter lists fit into one
// table and the loop can reach their coefficients in one way.
struct Member {
    const char* name;
    std::function<std::shared_ptr<CookbookFilterBase>(ValidGeneratorInput)> make;
};

} // namespace

TEST(CookbookFiltersAgainstSox, NineMembersMatchSoxBiquadOnWhiteNoise) {
    // Levels stay below full scale, where sox would clip: noise at 0.1, peak gains of at most 4.
    const std::vector<Member> members = {
        {"low-pass", [](auto in) { return make<RBJLowPass::Audio>(in, 1200.0, 4.0, 1.0, 0.0); }},
        {"high-pass", [](auto in) { return make<RBJHighPass::Audio>(in, 300.0, 0.7071, 1.0, 0.0); }},
        {"band-pass",
         [](auto in) {
             return make<RBJBandPass::Audio>(in, 2000.0, RBJBandPass::WidthMode::bandwidth, 1.0, 1.0, 0.0);
         }},
        {"band-pass skirt",
         [](auto in) {
             return make<RBJBandPassSkirt::Audio>(in, 700.0, RBJBandPassSkirt::WidthMode::q, 3.0, 1.0, 0.0);
         }},
        {"notch", [](auto in) { return make<RBJNotch::Audio>(in, 5000.0, 2.0, 1.0, 0.0); }},
        {"all-pass", [](auto in) { return make<RBJAllPass::Audio>(in, 900.0, 0.5, 1.0, 0.0); }},
        {"peaking", [](auto in) { return make<RBJPeakingEQ::Audio>(in, 2500.0, 9.0, 1.5, 1.0, 0.0); }},
        {"low shelf", [](auto in) { return make<RBJLowShelf::Audio>(in, 400.0, 6.0, 1.0, 1.0, 0.0); }},
        {"high shelf", [](auto in) { return make<RBJHighShelf::Audio>(in, 6000.0, -9.0, 0.8, 1.0, 0.0); }},
    };

    const std::vector<double> noise = whiteNoise(static_cast<size_t>(length), 0.1, 2024);
    // The process number keeps test programs running at the same time out of each other's files.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quenmoor-filters-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const auto input = folder / "noise.f64";
    writeRaw(input, noise);

    std::vector<int64_t> segments(static_cast<size_t>(length / 512), 512);
    segments.push_back(length % 512);
    for (const Member& member : members) {
        GeneratorHarness harness;
        const auto filter = member.make(sequence(noise));
        const std::vector<double> ours = harness.renderChannel(filter, segments);
        // Taken after rendering, so sox receives the coefficients the filter holds once its own
        // output exists.
        const BiquadCoeffs& k = filter->cachedCoeffs;

        const auto output = folder / "filtered.f64";
        // sox applies format options to the file name that follows them, so this list goes in
        // twice, before the input and before the output.
        const std::vector<std::string> raw64 = {"-t", "raw", "-r", "48000", "-e", "floating-point",
                                                "-b", "64",  "-c", "1"};
        // -D turns off dither, which would add noise to the comparison, and -V1 limits the
        // messages to failures.
        std::vector<std::string> command = {"sox", "-D", "-V1"};
        command.insert(command.end(), raw64.begin(), raw64.end());
        command.push_back(input.string());
        command.insert(command.end(), raw64.begin(), raw64.end());
        command.push_back(output.string());
        // The order is b0, b1, b2, a0, a1, a2, with a0 = 1 because the coefficients are already
        // normalised. sox subtracts the a terms, so na1 and na2 keep their signs.
        for (const std::string& word : {std::string("biquad"), exact(k.nb0), exact(k.nb1), exact(k.nb2),
                                        std::string("1"), exact(k.na1), exact(k.na2)})
            command.push_back(word);
        ASSERT_EQ(runProgram(command), 0) << member.name << ": sox failed";
        const std::vector<double> theirs = readRaw(output);
        ASSERT_EQ(theirs.size(), ours.size()) << member.name;

        double difference = 0.0;
        for (size_t n = 0; n < ours.size(); ++n)
            difference = std::max(difference, std::fabs(ours[n] - theirs[n]));
        const double level = peakFrom(ours, 0);
        // A silent output would divide by zero below, and a peak of 1 or more would mean that sox
        // may have clipped.
        ASSERT_GT(level, 0.0) << member.name;
        ASSERT_LT(level, 1.0) << member.name;
        // The floor of 1e-300 keeps the logarithm finite when both outputs are identical. The
        // limit of -120 dB is a millionth of the output peak.
        const double differenceDB = 20.0 * std::log10(std::max(difference, 1e-300) / level);
        EXPECT_LT(differenceDB, -120.0) << member.name;
        std::printf("%-16s difference peak %.1f dB below the output peak\n", member.name, -differenceDB);
    }
    std::filesystem::remove_all(folder);
}
