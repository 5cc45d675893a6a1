#include "QuenmoorLiveCompile/LiveCompiler.hpp"

#include "QuenmoorLiveCompile/ChildProcess.hpp"
#include "QuenmoorLiveCompile/HeldFolder.hpp"
#include "QuenmoorLiveCompile/LiveCompileError.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QuenmoorLiveCompile {

namespace fs = std::filesystem;

namespace {

bool isClang(const std::string& compiler) {
    std::error_code error;
    const fs::path real = fs::canonical(compiler, error);
    const std::string name = (error ? fs::path(compiler) : real).filename().string();
    return name.find("clang") != std::string::npos;
}

std::string errnoText(int number) {
    return std::strerror(number);
}

/// Writes `text` to `path` through a temporary sibling and a rename.
void writeAtomically(const fs::path& path, std::string_view text) {
    const fs::path temporary = path.string() + ".tmp-" + LiveCompiler::newUUIDHex();
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), std::streamsize(text.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw LiveCompileError::ioFailed("cannot write " + path.string());
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int number = errno;
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw LiveCompileError::ioFailed("cannot write " + path.string() + ": " + errnoText(number));
    }
}

/// Creates `path` with mode 0700 unless it exists, and its missing parents. Throws ioFailed.
void makePrivateFolder(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error)
        throw LiveCompileError::ioFailed("cannot create " + path.parent_path().string() + ": " +
                                         error.message());
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw LiveCompileError::ioFailed("cannot create " + path.string() + ": " + errnoText(errno));
}

/// The files of one compile or warm-up: a compile's whole work folder, or the files of a warm-up in its
/// cache folder, every name that holds its random part (the compiler's own temporary copy of the
/// precompiled header included).
struct WorkFileSet {
    fs::path folder;
    /// Empty for a whole folder.
    std::string marker;

    void remove() const {
        std::error_code ignored;
        if (marker.empty()) {
            fs::remove_all(folder, ignored);
            return;
        }
        std::vector<fs::path> found;
        for (auto it = fs::directory_iterator(folder, ignored); !ignored && it != fs::directory_iterator();
             it.increment(ignored))
            if (it->path().filename().string().find(marker) != std::string::npos) found.push_back(it->path());
        for (const fs::path& path : found)
            fs::remove(path, ignored);
    }
    friend bool operator==(const WorkFileSet&, const WorkFileSet&) = default;
};

/// The work files of the compiles and warm-ups running now, so that a program that quits under them
/// removes what they leave: its end neither waits for their threads nor unwinds them.
class RunningWork {
public:
    /// Never destroyed, as the running children's list: a compile or warm-up thread may outlive the
    /// program's static objects.
    static RunningWork& shared() {
        static RunningWork& running = *new RunningWork;
        return running;
    }

    /// Lists `files`, after `create` (run under the lock, so that nothing is made once the program quits).
    /// Throws ioFailed once the program quits.
    template <typename Create>
    void add(const WorkFileSet& files, Create&& create) {
        std::lock_guard guard(lock_);
        if (closed_) throw LiveCompileError::ioFailed("the program is quitting");
        create();
        sets_.push_back(files);
    }
    /// Removes `files` and takes them off the list.
    void finish(const WorkFileSet& files) {
        files.remove();
        std::lock_guard guard(lock_);
        const auto found = std::find(sets_.begin(), sets_.end(), files);
        if (found != sets_.end()) sets_.erase(found);
        finished_.notify_all();
    }
    /// Lists no more work from now on.
    void close() {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    /// Waits at most `grace` for the running work to remove its files, then removes what is left.
    void removeAll(std::chrono::milliseconds grace) {
        std::unique_lock guard(lock_);
        finished_.wait_for(guard, grace, [this] { return sets_.empty(); });
        for (const WorkFileSet& files : sets_)
            files.remove();
    }

private:
    std::mutex lock_;
    std::condition_variable finished_;
    std::vector<WorkFileSet> sets_;
    bool closed_ = false;
};

/// One compile's or warm-up's files, listed while it runs and removed when it ends, whatever its outcome.
class WorkFiles {
public:
    template <typename Create>
    WorkFiles(WorkFileSet files, Create&& create)
        : files_(std::move(files)) {
        RunningWork::shared().add(files_, std::forward<Create>(create));
    }
    ~WorkFiles() { RunningWork::shared().finish(files_); }
    WorkFiles(const WorkFiles&) = delete;
    WorkFiles& operator=(const WorkFiles&) = delete;

private:
    WorkFileSet files_;
};

/// The name, in every precompiled-header folder, of the lock that each warm-up building there holds
/// shared; whoever holds it exclusively knows that no warm-up is writing in the folder.
constexpr const char* warmUpLockName = ".warm-up.lock";

/// A lock on a precompiled-header folder's warm-up lock, released on destruction; not held when the lock
/// file cannot be opened.
class WarmUpLock {
public:
    WarmUpLock(const fs::path& folder, int operation) {
        descriptor_ = open((folder / warmUpLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (descriptor_ < 0) return;
        int locked = 0;
        while ((locked = flock(descriptor_, operation)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            close(descriptor_);
            descriptor_ = -1;
        }
    }
    ~WarmUpLock() {
        if (descriptor_ >= 0) close(descriptor_);
    }
    WarmUpLock(const WarmUpLock&) = delete;
    WarmUpLock& operator=(const WarmUpLock&) = delete;
    bool held() const { return descriptor_ >= 0; }

private:
    int descriptor_ = -1;
};

uint64_t fnv1a(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

const char* const preludeText = "#ifndef QUENMOOR_SNIPPET_PRELUDE_HPP\n"
                                "#define QUENMOOR_SNIPPET_PRELUDE_HPP\n"
                                "#include <QuenmoorSynth/QuenmoorSynth.hpp>\n"
                                "#include <QuenmoorLiveCompile/QuenmoorLiveCompile.hpp>\n"
                                "#endif\n";

/// Whether to link with gold: it links a snippet against the libraries in about two thirds of the default
/// linker's time (bench/README.md). It does not know `-z undefs`, which a session without the engine's
/// library passes; the default linker links those.
bool useGold(const std::vector<std::string>& extra) {
    for (const std::string& argument : extra)
        if (argument == "undefs" || argument == "-Wl,-z,undefs") return false;
    static const bool installed =
        LiveCompiler::findInPATH("ld.gold").has_value() || access("/usr/bin/ld.gold", X_OK) == 0;
    return installed;
}

/// The arguments of the jobs a `-###` run of clang's driver prints, one job per line, each argument quoted
/// with `\` escaping `"`, `\` and `$`.
std::vector<std::vector<std::string>> parseDriverJobs(const std::string& text) {
    std::vector<std::vector<std::string>> jobs;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(" \"", 0) != 0) continue;
        std::vector<std::string> job;
        size_t i = 1;
        while (i < line.size()) {
            if (line[i] == ' ') {
                ++i;
                continue;
            }
            if (line[i] != '"') return {};
            std::string argument;
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                argument += line[i];
            }
            if (i >= line.size()) return {};
            ++i;
            job.push_back(std::move(argument));
        }
        if (!job.empty()) jobs.push_back(std::move(job));
    }
    return jobs;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string compilerVersion(const std::string& compiler, const std::filesystem::path& real,
                            std::chrono::milliseconds timeout);

/// clang's driver only starts its front end and then the linker, yet costs a compile a process start of its
/// own (about 0.2 s of wall time, more on a loaded machine). The commands it would run are learned once per
/// compiler and version, arguments (the compile's own folder and name left out), working folder and PATH
/// with `-###`, and later compiles run them directly. Empty when the driver's answer is not the expected
/// front end and linker; the compile then goes through the driver.
class DriverJobCache {
public:
    struct Jobs {
        std::vector<std::vector<std::string>> commands;
    };

    static std::optional<Jobs> jobsFor(const std::string& compiler, const std::vector<std::string>& arguments,
                                       const std::string& hex, const fs::path& object,
                                       std::chrono::milliseconds timeout) {
        // The compiler's version too: an upgraded compiler's jobs name other files.
        std::error_code error;
        const fs::path real = fs::canonical(compiler, error);
        std::string key =
            compiler + '\n' + (error ? std::string() : compilerVersion(compiler, real, timeout));
        for (std::string argument : arguments) {
            replaceAll(argument, hex, "*");
            key += argument + '\n';
        }
        key += fs::current_path(error).string() + '\n';
        if (const char* path = std::getenv("PATH")) key += path;
        {
            std::lock_guard guard(lock());
            for (const Entry& entry : entries())
                if (entry.key == key) {
                    if (!entry.jobs) return std::nullopt;
                    Jobs jobs = *entry.jobs;
                    for (auto& command : jobs.commands)
                        for (std::string& argument : command)
                            replaceAll(argument, entry.hex, hex);
                    return jobs;
                }
        }
        std::vector<std::string> asking = arguments;
        asking.insert(asking.begin(), "-###");
        const ChildProcessResult run = runChildProcess(compiler, asking, timeout);
        std::optional<Jobs> jobs;
        if (run.exitedWithZero()) jobs = learned(parseDriverJobs(run.standardError), object);
        std::lock_guard guard(lock());
        entries().push_back({key, hex, jobs});
        return jobs;
    }

private:
    struct Entry {
        std::string key;
        std::string hex;
        std::optional<Jobs> jobs;
    };

    /// The front end's temporary object moved to `object`, when the jobs are a front end writing one
    /// object and a linker reading it.
    static std::optional<Jobs> learned(std::vector<std::vector<std::string>> commands,
                                       const fs::path& object) {
        if (commands.size() != 2 || commands[0].size() < 3 || commands[0][1] != "-cc1") return std::nullopt;
        std::string temporary;
        for (size_t i = 0; i + 1 < commands[0].size(); ++i)
            if (commands[0][i] == "-o") temporary = commands[0][i + 1];
        if (temporary.empty()) return std::nullopt;
        size_t uses = 0;
        for (auto& command : commands)
            for (std::string& argument : command)
                if (argument == temporary) {
                    argument = object.string();
                    ++uses;
                }
        if (uses != 2) return std::nullopt;
        return Jobs{std::move(commands)};
    }

    // Never destroyed, as the running work's list: a warm-up thread may still ask at the program's exit.
    static std::mutex& lock() {
        static std::mutex& mutex = *new std::mutex;
        return mutex;
    }
    static std::vector<Entry>& entries() {
        static std::vector<Entry>& known = *new std::vector<Entry>;
        return known;
    }
};

std::string precompiledSuffix(const std::string& compiler) {
    return isClang(compiler) ? ".pch" : ".gch";
}

/// The arguments that decide what the headers mean: include folders and macro definitions.
std::vector<std::string> headerArguments(const std::vector<std::string>& extra) {
    std::vector<std::string> kept;
    for (size_t i = 0; i < extra.size(); ++i) {
        const std::string& argument = extra[i];
        const bool pair = argument == "-I" || argument == "-D" || argument == "-U" ||
                          argument == "-isystem" || argument == "-include";
        if (pair && i + 1 < extra.size()) {
            kept.push_back(argument);
            kept.push_back(extra[++i]);
        } else if (argument.rfind("-I", 0) == 0 || argument.rfind("-D", 0) == 0 ||
                   argument.rfind("-U", 0) == 0 || argument.rfind("-std", 0) == 0) {
            kept.push_back(argument);
        }
    }
    return kept;
}

std::string runVersion(const std::string& compiler, std::chrono::milliseconds timeout) {
    const ChildProcessResult version = runChildProcess(compiler, {"--version"}, timeout);
    if (!version.exitedWithZero())
        throw LiveCompileError::ioFailed("c++ compiler --version failed: " + compiler);
    return version.standardOutput;
}

/// What `compiler --version` says, asked once per compiler file: a compiler starts in about 0.2 s, which a
/// run would otherwise pay before every compile. A compiler replaced on disk (another size or date) is asked
/// again.
std::string compilerVersion(const std::string& compiler, const fs::path& real,
                            std::chrono::milliseconds timeout) {
    struct Known {
        std::string path;
        off_t size = 0;
        timespec modified{};
        std::string version;
    };
    // Never destroyed: a warm-up thread may still ask at the program's exit.
    static std::mutex& lock = *new std::mutex;
    static std::vector<Known>& known = *new std::vector<Known>;
    struct stat info {};
    const bool identified = stat(real.c_str(), &info) == 0;
    if (identified) {
        std::lock_guard guard(lock);
        for (const Known& entry : known)
            if (entry.path == real.string() && entry.size == info.st_size &&
                entry.modified.tv_sec == info.st_mtim.tv_sec &&
                entry.modified.tv_nsec == info.st_mtim.tv_nsec)
                return entry.version;
    }
    std::string version = runVersion(compiler, timeout);
    if (identified) {
        std::lock_guard guard(lock);
        known.push_back({real.string(), info.st_size, info.st_mtim, version});
    }
    return version;
}

fs::path keyFolder(const std::string& compiler, const std::vector<std::string>& extra,
                   std::chrono::milliseconds timeout) {
    std::error_code error;
    const fs::path real = fs::canonical(compiler, error);
    std::string key = (error ? compiler : real.string()) + '\n';
    key += (error ? runVersion(compiler, timeout) : compilerVersion(compiler, real, timeout)) + '\n';
    for (const std::string& argument : LiveCompiler::leadingArguments(compiler))
        key += argument + '\n';
    for (const std::string& argument : headerArguments(extra))
        key += argument + '\n';
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(fnv1a(key)));
    return LiveCompiler::precompiledHeaderRoot() / hex;
}

/// The files a make-style dependency file names after its target.
std::vector<fs::path> dependencies(const fs::path& depsFile) {
    std::ifstream in(depsFile, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    std::vector<fs::path> files;
    std::string current;
    bool targetDone = false;
    auto finish = [&] {
        if (!current.empty()) {
            if (!targetDone && current.back() == ':')
                targetDone = true;
            else if (targetDone)
                files.emplace_back(current);
        }
        current.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '#')) {
            current += text[++i];
        } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            finish();
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            finish();
        } else {
            current += c;
        }
    }
    finish();
    return files;
}

/// Whether the precompiled header in `folder` exists and no header it was built from changed since.
bool isCurrent(const fs::path& folder, const std::string& suffix) {
    const fs::path precompiled = folder / (std::string(LiveCompiler::preludeFileName) + suffix);
    struct stat built {};
    if (stat(precompiled.c_str(), &built) != 0) return false;
    const std::vector<fs::path> files = dependencies(folder / "QuenmoorSnippetPrelude.d");
    if (files.empty()) return false;
    for (const fs::path& file : files) {
        struct stat info {};
        if (stat(file.c_str(), &info) != 0) return false;
        if (info.st_mtim.tv_sec > built.st_mtim.tv_sec ||
            (info.st_mtim.tv_sec == built.st_mtim.tv_sec && info.st_mtim.tv_nsec > built.st_mtim.tv_nsec))
            return false;
    }
    return true;
}

} // namespace

std::string LiveCompiler::newUUIDHex() {
    unsigned char bytes[16];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        QM_PRECONDITION(got > 0, "the system gives random bytes");
        filled += size_t(got);
    }
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

std::optional<std::string> LiveCompiler::findInPATH(std::string_view name, std::string_view pathValue) {
    size_t start = 0;
    while (start <= pathValue.size()) {
        size_t end = pathValue.find(':', start);
        if (end == std::string_view::npos) end = pathValue.size();
        const std::string_view folder = pathValue.substr(start, end - start);
        if (!folder.empty()) {
            std::string candidate(folder);
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            if (isExecutableFile(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> LiveCompiler::findInPATH(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    return findInPATH(name, path);
}

bool LiveCompiler::clangReadsTheStandardLibrary(std::string_view versionText, int libraryRelease) {
    // "... clang version 14.0.6 ...": the major number follows the words.
    const size_t words = versionText.find("clang version ");
    if (words == std::string_view::npos) return false;
    const char* const first = versionText.data() + words + 14;
    int major = 0;
    const auto [end, error] = std::from_chars(first, versionText.data() + versionText.size(), major);
    if (error != std::errc() || end == first) return false;
    // Lambdas capturing structured bindings came with clang 16; and a clang older than the libstdc++ it reads
    // stumbles over that library's newer concepts (clang 14 rejects every std::views pipeline of
    // libstdc++ 12).
    return major >= std::max(16, libraryRelease);
}

std::string LiveCompiler::locateCompiler() {
    if (const char* given = std::getenv("QUENMOOR_CXX"); given && *given) return given;
    const auto locate = [](const char* name, std::initializer_list<const char*> fixed) -> std::string {
        if (auto found = findInPATH(name)) return *found;
        for (const char* path : fixed)
            if (isExecutableFile(path)) return path;
        return {};
    };
    // clang++ first where it compiles what g++ compiles: its precompiled prelude holds the instantiations
    // every snippet makes and is read lazily, which makes a warm snippet compile three times cheaper than
    // g++'s (bench/README.md). Both compile against the same libstdc++ and the same Itanium ABI as the
    // libraries, whose release is the one snippets read.
    const std::string clang = locate("clang++", {"/usr/bin/clang++"});
    if (!clang.empty()) {
        std::error_code error;
        const fs::path real = fs::canonical(clang, error);
        try {
            if (!error && clangReadsTheStandardLibrary(compilerVersion(clang, real, std::chrono::seconds(10)),
                                                       _GLIBCXX_RELEASE))
                return clang;
        } catch (const LiveCompileError&) {
            // A clang++ that cannot say its version is not chosen over g++.
        }
    }
    for (const char* name : {"g++", "c++"})
        if (std::string found = locate(name, {}); !found.empty()) return found;
    for (const char* path : {"/usr/bin/g++", "/usr/bin/c++", "/usr/local/bin/g++"})
        if (isExecutableFile(path)) return path;
    if (!clang.empty()) return clang;
    throw LiveCompileError::compilerNotFound();
}

std::vector<std::string> LiveCompiler::leadingArguments(const std::string& compiler) {
    // -O1: the generators' sample loops a snippet plays come compiled from the library (the families'
    // templates are instantiated there and declared extern), but a generator the musician writes in the
    // snippet runs its own loop on the audio thread, where unoptimised code costs several times the CPU.
    // -O1 keeps that loop fast for about 0.3 s more on a ten-family compile than -O0 and nothing on the
    // starter; -O2 costs up to 1 s more for little more speed (bench/README.md).
    std::vector<std::string> arguments = {"-std=c++20", "-fPIC",    "-O1",
                                          "-g0",        "-pthread", "-fdiagnostics-color=never"};
    if (!isClang(compiler)) arguments.push_back("-fdiagnostics-column-unit=byte");
    return arguments;
}

std::string LiveCompiler::workMarker(const fs::path& folder) {
    return "QUENMOOR_COMPILE_WORK=" + folder.string();
}

LiveCompiler::CompilerRun LiveCompiler::runCompiler(const std::string& compiler,
                                                    const std::vector<std::string>& arguments,
                                                    std::chrono::milliseconds timeout,
                                                    uint64_t addressSpaceLimit, const fs::path& workFolder) {
    const ChildProcessResult run = runChildProcess(compiler, arguments, timeout, 16 << 20, addressSpaceLimit,
                                                   workFolder.empty() ? std::vector<std::string>{}
                                                                      : std::vector{workMarker(workFolder)});
    if (!run.started())
        throw LiveCompileError::ioFailed("c++ compiler launch failed: " + errnoText(run.spawnError));
    if (run.timedOut)
        throw LiveCompileError::ioFailed("c++ compiler timed out after " +
                                         std::to_string(timeout.count() / 1000) + " s and was stopped");
    return {run.exitStatus, run.standardError};
}

fs::path LiveCompiler::precompiledHeaderRoot() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    fs::path base;
    if (cache && *cache == '/') {
        base = cache;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/tmp") / ".cache";
    }
    return base / "QuenmoorScratch" / "pch";
}

std::optional<fs::path> LiveCompiler::currentPrelude(const std::string& compiler,
                                                     const std::vector<std::string>& extraArguments) {
    const fs::path folder = keyFolder(compiler, extraArguments, defaultTimeout);
    if (!isCurrent(folder, precompiledSuffix(compiler))) return std::nullopt;
    return folder / preludeFileName;
}

namespace {

/// The error of a compiler run that failed. A compiler that ran out of its address space says so in words
/// of its own at the start of a line (clang++ follows it with a stack dump of some 45 frames): that becomes
/// one line naming the limit. Only line starts count, so that a quoted source line cannot look like one.
LiveCompileError compileFailure(const LiveCompiler::CompilerRun& run, uint64_t addressSpaceLimit) {
    static constexpr std::string_view outOfMemory[] = {
        "LLVM ERROR: out of memory", // clang++
        "cc1plus: out of memory",    // g++: "... allocating N bytes after a total of M bytes"
        "virtual memory exhausted",  // g++ when an allocation fails outright
    };
    const std::string& text = run.standardError;
    for (size_t start = 0; start < text.size();) {
        const std::string_view line = std::string_view(text).substr(start, text.find('\n', start) - start);
        for (const std::string_view marker : outOfMemory)
            if (line.substr(0, marker.size()) == marker)
                return LiveCompileError::compilerOutOfMemory(run.exitStatus, addressSpaceLimit);
        start += line.size() + 1;
    }
    return LiveCompileError::compileFailed(run.exitStatus, run.standardError);
}

/// The driver's jobs run one after the other, each bounded like the driver and all within `timeout`; the
/// driver itself when they could not be learned.
LiveCompiler::CompilerRun runDriverJobs(const std::string& compiler,
                                        const std::vector<std::string>& arguments, const std::string& hex,
                                        const fs::path& work, std::chrono::milliseconds timeout,
                                        uint64_t addressSpaceLimit) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::optional<DriverJobCache::Jobs> jobs =
        DriverJobCache::jobsFor(compiler, arguments, hex, work / "Snippet.o", timeout);
    if (!jobs) return LiveCompiler::runCompiler(compiler, arguments, timeout, addressSpaceLimit, work);
    LiveCompiler::CompilerRun result;
    for (const std::vector<std::string>& command : jobs->commands) {
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(1));
        const std::vector<std::string> rest(command.begin() + 1, command.end());
        const ChildProcessResult run = runChildProcess(command.front(), rest, left, 16 << 20,
                                                       addressSpaceLimit, {LiveCompiler::workMarker(work)});
        if (!run.started())
            throw LiveCompileError::ioFailed("c++ compiler launch failed: " + errnoText(run.spawnError));
        if (run.timedOut)
            throw LiveCompileError::ioFailed("c++ compiler timed out after " +
                                             std::to_string(timeout.count() / 1000) + " s and was stopped");
        result.standardError += run.standardError;
        result.exitStatus = run.exitStatus;
        if (run.exitStatus != 0) break;
    }
    return result;
}

} // namespace

CompiledSnippet LiveCompiler::compile(std::string_view source, const std::vector<std::string>& extraArguments,
                                      std::chrono::milliseconds timeout, uint64_t addressSpaceLimit) {
    const std::string compiler = locateCompiler();
    const fs::path temporary = fs::temp_directory_path();
    std::error_code error;
    fs::create_directories(temporary, error);
    if (error)
        throw LiveCompileError::ioFailed("cannot create " + temporary.string() + ": " + error.message());

    // The folder goes when the compile is done, whatever its outcome: a loaded library stays mapped after
    // its file is gone, and the compiler's messages are already read. Held while the compile runs, so that
    // a later start removes it only once this program has ended without removing it (a kill).
    std::string hex;
    fs::path work;
    HeldFolder held;
    std::optional<WorkFiles> workFiles;
    for (int attempt = 1; !workFiles; ++attempt) {
        hex = newUUIDHex();
        work = temporary / (std::string(workFolderPrefix) + hex);
        try {
            workFiles.emplace(WorkFileSet{work, {}}, [&] { held = HeldFolder::create(work, 0700); });
        } catch (const fs::filesystem_error& failure) {
            // A sweep by a program starting this very moment took the fresh folder: another name.
            if (failure.code() != std::errc::file_exists || attempt == 3)
                throw LiveCompileError::ioFailed("cannot create " + work.string() + ": " +
                                                 failure.code().message());
        }
    }
    CompiledSnippet snippet;
    snippet.moduleName = "QMSnippet_" + hex;
    const fs::path sourceFile = work / sourceFileName;
    snippet.libraryPath = work / ("lib" + snippet.moduleName + ".so");
    writeAtomically(sourceFile, source);

    std::vector<std::string> arguments = leadingArguments(compiler);
    // The source comes last, after the libraries; Debian's linker drops libraries named before the objects
    // that use them (--as-needed), which would leave the snippet without its NEEDED entries, bound only by
    // luck to whatever the process has loaded.
    arguments.insert(arguments.end(), {"-shared", "-Wl,--no-as-needed"});
    if (useGold(extraArguments)) arguments.push_back("-fuse-ld=gold");
    arguments.push_back("-Wl,-soname,lib" + snippet.moduleName + ".so");
    arguments.push_back("-o");
    arguments.push_back(snippet.libraryPath.string());
    std::optional<fs::path> prelude;
    try {
        prelude = currentPrelude(compiler, extraArguments);
    } catch (const LiveCompileError&) {
        // No precompiled header then: the compile itself reports a compiler that does not run.
    }
    if (prelude) {
        if (isClang(compiler)) {
            arguments.insert(arguments.end(), {"-include-pch", prelude->string() + ".pch"});
        } else {
            arguments.insert(arguments.end(), {"-include", prelude->string(), "-Winvalid-pch"});
        }
    }
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    arguments.push_back(sourceFile.string());

    const CompilerRun run = isClang(compiler)
                                ? runDriverJobs(compiler, arguments, hex, work, timeout, addressSpaceLimit)
                                : runCompiler(compiler, arguments, timeout, addressSpaceLimit, work);
    if (run.exitStatus != 0) throw compileFailure(run, addressSpaceLimit);

    dlerror();
    void* handle = dlopen(snippet.libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* message = dlerror();
        throw LiveCompileError::dlopenFailed(snippet.libraryPath.string(),
                                             message ? message : "unknown dlopen error");
    }
    dlerror();
    void* entry = dlsym(handle, std::string(quenmoorSnippetEntrySymbol).c_str());
    if (!entry) {
        const char* message = dlerror();
        throw LiveCompileError::entrySymbolMissing(std::string(quenmoorSnippetEntrySymbol),
                                                   message ? message : "unknown dlsym error");
    }
    snippet.entry = reinterpret_cast<SnippetEntry>(entry);
    snippet.handle = handle;
    return snippet;
}

void LiveCompiler::prewarm(const std::vector<std::string>& extraArguments,
                           std::chrono::milliseconds timeout) {
    const std::string compiler = locateCompiler();
    const std::string suffix = precompiledSuffix(compiler);
    const fs::path folder = keyFolder(compiler, extraArguments, timeout);
    if (isCurrent(folder, suffix)) return;
    makePrivateFolder(folder);

    // The prelude is written once and never rewritten, so that a precompiled header that names it stays
    // valid; the precompiled header and its dependency list are built under names of their own and renamed
    // into place, so that a compile never sees half of one. What a warm-up leaves half-written goes with it
    // (or, after a crash, at the next start): its lock tells a later start that it is still writing.
    const fs::path prelude = folder / preludeFileName;
    const std::string hex = newUUIDHex();
    const WarmUpLock writing(folder, LOCK_SH);
    const WorkFiles workFiles({folder, hex}, [] {});
    if (access(prelude.c_str(), F_OK) != 0) {
        const fs::path temporary = prelude.string() + ".tmp-" + hex;
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << preludeText;
        }
        if (link(temporary.c_str(), prelude.c_str()) != 0 && errno != EEXIST) {
            const int number = errno;
            unlink(temporary.c_str());
            throw LiveCompileError::ioFailed("cannot write " + prelude.string() + ": " + errnoText(number));
        }
        unlink(temporary.c_str());
    }
    const fs::path output = prelude.string() + suffix + ".tmp-" + hex;
    const fs::path depsTemporary = folder / ("QuenmoorSnippetPrelude.d.tmp-" + hex);
    std::vector<std::string> arguments = leadingArguments(compiler);
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    // clang++ keeps the prelude's template instantiations in the precompiled header, so that snippets do
    // not make them again.
    if (isClang(compiler)) arguments.push_back("-fpch-instantiate-templates");
    arguments.insert(arguments.end(), {"-MD", "-MF", depsTemporary.string(), "-MT", "prelude", "-x",
                                       "c++-header", prelude.string(), "-o", output.string()});
    const CompilerRun run = runCompiler(compiler, arguments, timeout, compilerAddressSpaceLimit, folder);
    if (run.exitStatus != 0) throw compileFailure(run, compilerAddressSpaceLimit);
    if (std::rename(depsTemporary.c_str(), (folder / "QuenmoorSnippetPrelude.d").c_str()) != 0 ||
        std::rename(output.c_str(), (prelude.string() + suffix).c_str()) != 0)
        throw LiveCompileError::ioFailed("cannot publish the precompiled header in " + folder.string() +
                                         ": " + errnoText(errno));
}

void LiveCompiler::removeUnfinishedPrecompiledHeaders() {
    std::error_code error;
    for (auto it = fs::directory_iterator(precompiledHeaderRoot(), error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (!it->is_directory(ignored)) continue;
        const WarmUpLock alone(it->path(), LOCK_EX | LOCK_NB);
        if (!alone.held()) continue;
        const auto unfinishedFiles = [&] {
            std::vector<fs::path> unfinished;
            std::error_code listing;
            for (auto file = fs::directory_iterator(it->path(), listing);
                 !listing && file != fs::directory_iterator(); file.increment(listing))
                if (file->path().filename().string().find(".tmp") != std::string::npos)
                    unfinished.push_back(file->path());
            return unfinished;
        };
        // A compiler that an ended session left running may still write them: it ends first. Looking for
        // it walks every process, so only where there is something unfinished.
        if (unfinishedFiles().empty()) continue;
        endProcessesMarked(workMarker(it->path()), std::chrono::seconds(2));
        for (const fs::path& path : unfinishedFiles())
            fs::remove(path, ignored);
    }
}

int LiveCompiler::removeAbandonedWorkFolders() {
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    if (error) return 0;
    return HeldFolder::removeAbandonedIn(temporary, workFolderPrefix, workMarker);
}

void LiveCompiler::endRunningCompiles(std::chrono::milliseconds grace) {
    RunningWork::shared().close();
    endRunningChildProcesses(grace);
    RunningWork::shared().removeAll(grace);
}

} // namespace QuenmoorLiveCompile
