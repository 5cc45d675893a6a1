#pragma once

// Quenmoor's synthesis library, in one include.
//
// Charter:
// - Samples inside generators are doubles; buses and driver buffers hold floats, one array per channel.
// - An engine renders blocks of at most quenmoorDefaultResultBufferSize (512) frames; every generator owns a
//   result block of its channels by 512 samples.
// - The audio thread never allocates, frees, locks, waits or throws. What it retires travels through
//   SPSCQueue rings and is released on a background queue.
// - Graph building, adds, schedules and removes happen on the engine's owner thread.
// - The generator contract (rates, block shape, the per-segment cache, threads) is stated in
//   core/Generator.hpp.

#include "QuenmoorSynth/core/AudioDriver.hpp"
#include "QuenmoorSynth/core/AudioFileFormat.hpp"
#include "QuenmoorSynth/core/AudioThread.hpp"
#include "QuenmoorSynth/core/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/core/ChangeNotifier.hpp"
#include "QuenmoorSynth/core/ChannelSelect.hpp"
#include "QuenmoorSynth/core/CollectionUtilities.hpp"
#include "QuenmoorSynth/core/ConstantGeneratorInput.hpp"
#include "QuenmoorSynth/core/Defaults.hpp"
#include "QuenmoorSynth/core/DoneAction.hpp"
#include "QuenmoorSynth/core/EngineAddError.hpp"
#include "QuenmoorSynth/core/Envelope.hpp"
#include "QuenmoorSynth/core/EnvelopePacket.hpp"
#include "QuenmoorSynth/core/Error.hpp"
#include "QuenmoorSynth/core/Generator.hpp"
#include "QuenmoorSynth/core/GeneratorArray.hpp"
#include "QuenmoorSynth/core/GeneratorInput.hpp"
#include "QuenmoorSynth/core/HRIRFile.hpp"
#include "QuenmoorSynth/core/HalfbandOversamplers.hpp"
#include "QuenmoorSynth/core/LeakArena.hpp"
#include "QuenmoorSynth/core/MainExecutor.hpp"
#include "QuenmoorSynth/core/MainThreadDispatch.hpp"
#include "QuenmoorSynth/core/ManualMainExecutor.hpp"
#include "QuenmoorSynth/core/MulAddSpec.hpp"
#include "QuenmoorSynth/core/ParameterEnumerations.hpp"
#include "QuenmoorSynth/core/Precondition.hpp"
#include "QuenmoorSynth/core/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/core/QuenmoorBufferError.hpp"
#include "QuenmoorSynth/core/QuenmoorBufferFiles.hpp"
#include "QuenmoorSynth/core/QuenmoorMessageCenter.hpp"
#include "QuenmoorSynth/core/QuenmoorRandom.hpp"
#include "QuenmoorSynth/core/RF64Writer.hpp"
#include "QuenmoorSynth/core/RTBufferSlot.hpp"
#include "QuenmoorSynth/core/RTScratchBuffer.hpp"
#include "QuenmoorSynth/core/SPSCQueue.hpp"
#include "QuenmoorSynth/core/SampleBlock.hpp"
#include "QuenmoorSynth/core/SerialQueue.hpp"
#include "QuenmoorSynth/core/SharedTables.hpp"
#include "QuenmoorSynth/core/SpectralBuffer.hpp"
#include "QuenmoorSynth/core/SynthGraph.hpp"
#include "QuenmoorSynth/core/SynthesisEngine.hpp"
#include "QuenmoorSynth/core/SynthesisEngineConfig.hpp"
#include "QuenmoorSynth/core/Synthesizer.hpp"
#include "QuenmoorSynth/core/TextFormatting.hpp"
#include "QuenmoorSynth/core/UnitConversions.hpp"
#include "QuenmoorSynth/core/WavFile.hpp"
#include "QuenmoorSynth/core/WavetableSet.hpp"
#include "QuenmoorSynth/generators/filters/Biquad.hpp"
#include "QuenmoorSynth/generators/filters/CookbookFilters.hpp"
#include "QuenmoorSynth/generators/filters/Decay.hpp"
#include "QuenmoorSynth/generators/filters/LagSmoothers.hpp"
#include "QuenmoorSynth/generators/filters/LeakDC.hpp"
#include "QuenmoorSynth/generators/filters/Slew.hpp"
#include "QuenmoorSynth/generators/math/ClipFoldWrap.hpp"
#include "QuenmoorSynth/generators/math/MinMaxRing.hpp"
#include "QuenmoorSynth/generators/math/RangeMapper.hpp"
#include "QuenmoorSynth/generators/math/RangeMaps.hpp"
#include "QuenmoorSynth/generators/math/SoftClipPow.hpp"
#include "QuenmoorSynth/generators/math/TableInterpolation.hpp"
#include "QuenmoorSynth/generators/math/UnaryMath.hpp"
