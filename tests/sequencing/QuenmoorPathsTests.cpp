/*
 * Checks folder lookup against real files: the search upwards for a project root, the working
 * directory, and the home, data, cache, temporary, documents and desktop folders. Tests that need
 * files build their tree in a TemporaryFolder and compare the returned paths with paths made from
 * its root. The folder test also puts an Environment over the process variables and then changes
 * variables and files step by step, so each expectation depends on the state left by the steps
 * before it. Environment variables and the current directory belong to the whole process, so they
 * are put back before a test ends.
 */
#include "QuenmoorSynth/sequencing/QuenmoorPaths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

using namespace QuenmoorSynth;
namespace fs = std::filesystem;

namespace {
/// A fresh folder under the system's temporary folder, removed afterwards.
struct TemporaryFolder {
    TemporaryFolder() {
        // mkdtemp replaces the six X characters in place with a unique suffix, so the pattern has
        // to be a writable string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "quenmoor-paths-XXXXXX").string();
        path = fs::path(mkdtemp(pattern.data()));
    }
    ~TemporaryFolder() { fs::remove_all(path); }
    fs::path path;
};

// Opening the stream is what creates the file, or empties one that exists. The parent folders come
// first because a stream does not create them.
void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "";
}

/// Sets environment variables for one test (null unsets) and puts the old values back.
class Environment {
public:
    void set(const char* name, const char* value) {
        // Only the first change of a name records its value. A later set, such as the second one
        // for XDG_DATA_HOME, must not replace the original with a value of the test.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // A saved nullopt means the variable did not exist before, so it is unset again rather than
    // set to an empty string.
    ~Environment() {
        for (const auto& [name, value] : saved_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};
} // namespace

TEST(QuenmoorPaths, ProjectRootIsTheNearestFolderHoldingTheMarker) {
    TemporaryFolder root;
    const fs::path a = root.path / "a";
    touch(a / "b" / "project.cfg");
    touch(a / "b" / "c" / "main.src");
    touch(a / "tools" / "Tool.proj");
    touch(a / "tools" / "x" / "main.src");
    EXPECT_EQ(QuenmoorPaths::projectRoot(a / "b" / "c" / "main.src", "project.cfg"), a / "b");
    // The path's own folder counts.
    EXPECT_EQ(QuenmoorPaths::projectRoot(a / "b" / "main.src", "project.cfg"), a / "b");
    // A marker with a leading dot matches an extension; without the dot it names an item exactly.
    EXPECT_EQ(QuenmoorPaths::projectRoot(a / "tools" / "x" / "main.src", ".proj"), a / "tools");
    // Tool.proj has the extension but is not an item called proj, so the exact match finds
    // nothing.
    EXPECT_EQ(QuenmoorPaths::projectRoot(a / "tools" / "x" / "main.src", "proj"), std::nullopt);
    // The search may climb above the temporary folder, so this name has to be one that no parent
    // folder holds by chance.
    EXPECT_EQ(QuenmoorPaths::projectRoot(a / "b" / "c" / "main.src", "no-such-marker-anywhere.cfg"),
              std::nullopt);
}

TEST(QuenmoorPaths, ARelativePathIsTakenFromTheCurrentDirectory) {
    TemporaryFolder root;
    touch(root.path / "p" / "project.cfg");
    touch(root.path / "p" / "src" / "main.src");
    const fs::path before = fs::current_path();
    fs::current_path(root.path / "p");
    const auto found = QuenmoorPaths::projectRoot("src/main.src", "project.cfg");
    EXPECT_EQ(QuenmoorPaths::currentWorkingDirectory(), fs::current_path());
    // Goes back before the expectation on the result and before root is destroyed, so later tests
    // do not run inside a deleted folder.
    fs::current_path(before);
    EXPECT_EQ(found, root.path / "p");
}

TEST(QuenmoorPaths, FoldersFollowTheXdgConventions) {
    TemporaryFolder root;
    Environment environment;
    const fs::path home = root.path / "home";
    fs::create_directories(home);
    environment.set("HOME", home.c_str());
    environment.set("XDG_CONFIG_HOME", nullptr);
    environment.set("XDG_DATA_HOME", nullptr);
    environment.set("XDG_CACHE_HOME", nullptr);
    environment.set("TMPDIR", (root.path / "tmp").c_str());
    EXPECT_EQ(QuenmoorPaths::home(), home);
    EXPECT_EQ(QuenmoorPaths::applicationSupport(), home / ".local" / "share");
    EXPECT_EQ(QuenmoorPaths::caches(), home / ".cache");
    EXPECT_EQ(QuenmoorPaths::temporary(), root.path / "tmp");
    // No user-dirs file and no ~/Documents: the temporary folder; no desktop.
    EXPECT_EQ(QuenmoorPaths::documents(), root.path / "tmp");
    EXPECT_EQ(QuenmoorPaths::desktop(), std::nullopt);
    fs::create_directories(home / "Documents");
    EXPECT_EQ(QuenmoorPaths::documents(), home / "Documents");

    // The user-dirs file names both; relative environment values are ignored.
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs") << "# written by hand\n"
                                                          "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                          "XDG_DOCUMENTS_DIR=\"/srv/papers\"\n";
    // The documents path is expected although the test does not create it, while the desktop below
    // is reported only once its folder exists.
    EXPECT_EQ(QuenmoorPaths::documents(), fs::path("/srv/papers"));
    EXPECT_EQ(QuenmoorPaths::desktop(), std::nullopt); // named but missing
    fs::create_directories(home / "Schreibtisch");
    EXPECT_EQ(QuenmoorPaths::desktop(), home / "Schreibtisch");
    // A relative value counts as unset: the next lookup still gives .local/share under home, while
    // the absolute cache path is taken.
    environment.set("XDG_DATA_HOME", "relative/data");
    environment.set("XDG_CACHE_HOME", (root.path / "cache").c_str());
    EXPECT_EQ(QuenmoorPaths::applicationSupport(), home / ".local" / "share");
    EXPECT_EQ(QuenmoorPaths::caches(), root.path / "cache");
    environment.set("TMPDIR", nullptr);
    EXPECT_EQ(QuenmoorPaths::temporary(), fs::path("/tmp"));
}

TEST(QuenmoorPaths, HostTicksAreNanoseconds) {
    EXPECT_EQ(quenmoorHostTicksToNanoseconds(), 1.0);
}
