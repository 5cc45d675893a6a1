#pragma once

// Writing text straight to a file descriptor (standard output or error), past the C library's buffers.
//
// Internal: the report writer's (ThrottledReport) and the program's signal watcher's.

#include <string_view>

namespace QuenmoorSynth {

/// Writes the whole text, waiting as long as the descriptor makes it; gives up on an error (a closed
/// descriptor takes nothing more). For a thread whose only work is writing.
void writeAll(int descriptor, std::string_view text) noexcept;

/// Whether the descriptor takes output now, without waiting: a pipe with a free page, a file, a terminal.
bool descriptorTakesOutput(int descriptor) noexcept;

/// Writes the text only when the descriptor takes it now, and returns whether it did. A line of up to
/// PIPE_BUF bytes then goes whole into a pipe, which the system hands on as one. For a thread that must not
/// wait for an output nobody reads: a watcher about to end the program, say.
bool writeIfReady(int descriptor, std::string_view text) noexcept;

} // namespace QuenmoorSynth
