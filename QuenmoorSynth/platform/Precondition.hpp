#pragma once

// QM_PRECONDITION guards programming errors only (a block size over 512, a ring capacity that is not a
// power of two, operands of incompatible channel counts). It prints the message and aborts in every build
// type. Input from files, packets, graph text or users is validated and refused with an Error first.

namespace QuenmoorSynth::detail {
[[noreturn]] void preconditionFailure(const char* condition, const char* message, const char* file, int line);
} // namespace QuenmoorSynth::detail

#define QM_PRECONDITION(condition, message)                                                                  \
    do {                                                                                                     \
        if (!(condition)) [[unlikely]]                                                                       \
            ::QuenmoorSynth::detail::preconditionFailure(#condition, (message), __FILE__, __LINE__);         \
    } while (false)
