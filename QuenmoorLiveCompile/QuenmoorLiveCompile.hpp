#pragma once

// Quenmoor's live compile service, in one include: the live session with its named slots and quantized
// swaps, the snippet context that compiled snippets play through, the snippet harness and the diagnostics
// and errors of runs. With QuenmoorSynth/QuenmoorSynth.hpp, what every compiled snippet includes.

#include "QuenmoorLiveCompile/CompiledSnippet.hpp"
#include "QuenmoorLiveCompile/Diagnostic.hpp"
#include "QuenmoorLiveCompile/LiveCompileError.hpp"
#include "QuenmoorLiveCompile/LiveSession.hpp"
#include "QuenmoorLiveCompile/LiveSessionError.hpp"
#include "QuenmoorLiveCompile/SnippetContext.hpp"
#include "QuenmoorLiveCompile/SnippetHarness.hpp"
#include "QuenmoorLiveCompile/SwapQuantize.hpp"
