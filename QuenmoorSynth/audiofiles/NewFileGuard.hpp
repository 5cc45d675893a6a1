#pragma once

// A writer that fails while it creates its file must not leave an empty file or a bare header behind under
// the name the user gave: nothing would tell it from a recording. The guard notes whether the path named
// anything before the writer began; unless the writer keeps the file, the guard removes what the failed
// creation made. A file that was there before stays (truncated or not, it is the user's).
//
// Internal: the audio file writers' own.

#include <filesystem>
#include <system_error>

namespace QuenmoorSynth {

class NewFileGuard {
public:
    explicit NewFileGuard(std::filesystem::path url)
        : url_(std::move(url)) {
        // A path whose status cannot be told counts as taken: nothing of the user's is ever removed.
        std::error_code error;
        existedBefore_ =
            std::filesystem::symlink_status(url_, error).type() != std::filesystem::file_type::not_found;
    }
    ~NewFileGuard() {
        if (kept_ || existedBefore_) return;
        std::error_code error;
        std::filesystem::remove(url_, error); // nothing to do about a file that cannot be removed either
    }
    NewFileGuard(const NewFileGuard&) = delete;
    NewFileGuard& operator=(const NewFileGuard&) = delete;

    /// The file was created: it stays.
    void keep() noexcept { kept_ = true; }

private:
    std::filesystem::path url_;
    bool existedBefore_ = false;
    bool kept_ = false;
};

} // namespace QuenmoorSynth
