#pragma once

// A loaded snippet library, as the session keeps it. Every snippet library exports one C function,
// quenmoor_snippet_entry, which takes the address of a SnippetContext (or null) and returns nothing. The
// library is never unloaded: destroying the record leaves the handle open.

#include <filesystem>
#include <string>
#include <string_view>

namespace QuenmoorLiveCompile {

/// The name of the entry every snippet library exports.
inline constexpr std::string_view quenmoorSnippetEntrySymbol = "quenmoor_snippet_entry";

/// The entry's type: C calling convention, one untyped pointer (a SnippetContext*, possibly null), no
/// result. It never throws.
extern "C" {
using SnippetEntry = void (*)(void* context);
}

struct CompiledSnippet {
    /// "QMSnippet_" and 32 hexadecimal digits.
    std::string moduleName;
    /// Where the library was built and loaded from; the file is gone once the compile is done, and the
    /// loader knows the library by this name.
    std::filesystem::path libraryPath;
    SnippetEntry entry = nullptr;
    /// The dynamic loader's handle of the library; never closed.
    void* handle = nullptr;
};

} // namespace QuenmoorLiveCompile
