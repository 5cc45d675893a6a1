#pragma once

#include <exception>
#include <string>

namespace QuenmoorSynth {

/// Base of every error the library throws. Each error family derives from it with a `kind` and the payload
/// fields of its cases; `what()` is the message a user reads.
///
/// Errors are thrown on owner threads only: never on the audio thread and never across a C entry point.
class Error : public std::exception {
public:
    explicit Error(std::string message)
        : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

} // namespace QuenmoorSynth
