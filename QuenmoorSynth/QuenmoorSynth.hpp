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
//   graph/Generator.hpp.

#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/ChangeNotifier.hpp"
#include "QuenmoorSynth/platform/Defaults.hpp"
#include "QuenmoorSynth/platform/EngineAddError.hpp"
#include "QuenmoorSynth/platform/Error.hpp"
#include "QuenmoorSynth/platform/LeakArena.hpp"
#include "QuenmoorSynth/platform/MainExecutor.hpp"
#include "QuenmoorSynth/platform/MainThreadDispatch.hpp"
#include "QuenmoorSynth/platform/ManualMainExecutor.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"
#include "QuenmoorSynth/platform/QuenmoorMessageCenter.hpp"
#include "QuenmoorSynth/platform/SPSCQueue.hpp"
#include "QuenmoorSynth/platform/SerialQueue.hpp"
#include "QuenmoorSynth/platform/TextFormatting.hpp"

#include "QuenmoorSynth/services/CollectionUtilities.hpp"
#include "QuenmoorSynth/services/DoneAction.hpp"
#include "QuenmoorSynth/services/Envelope.hpp"
#include "QuenmoorSynth/services/EnvelopePacket.hpp"
#include "QuenmoorSynth/services/HalfbandOversamplers.hpp"
#include "QuenmoorSynth/services/ParameterEnumerations.hpp"
#include "QuenmoorSynth/services/QuenmoorRandom.hpp"
#include "QuenmoorSynth/services/UnitConversions.hpp"

#include "QuenmoorSynth/audiofiles/AudioFileFormat.hpp"
#include "QuenmoorSynth/audiofiles/HRIRFile.hpp"
#include "QuenmoorSynth/audiofiles/RF64Writer.hpp"
#include "QuenmoorSynth/audiofiles/WavFile.hpp"

#include "QuenmoorSynth/buffers/QuenmoorBuffer.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBufferError.hpp"
#include "QuenmoorSynth/buffers/QuenmoorBufferFiles.hpp"
#include "QuenmoorSynth/buffers/RTBufferSlot.hpp"
#include "QuenmoorSynth/buffers/RTScratchBuffer.hpp"
#include "QuenmoorSynth/buffers/SharedTables.hpp"
#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"
#include "QuenmoorSynth/buffers/WavetableSet.hpp"

#include "QuenmoorSynth/graph/BinaryOpGenerator.hpp"
#include "QuenmoorSynth/graph/ChannelSelect.hpp"
#include "QuenmoorSynth/graph/ConstantGeneratorInput.hpp"
#include "QuenmoorSynth/graph/Generator.hpp"
#include "QuenmoorSynth/graph/GeneratorArray.hpp"
#include "QuenmoorSynth/graph/GeneratorInput.hpp"
#include "QuenmoorSynth/graph/MulAddSpec.hpp"
#include "QuenmoorSynth/graph/RenderTiming.hpp"
#include "QuenmoorSynth/graph/SampleBlock.hpp"
#include "QuenmoorSynth/graph/SynthGraph.hpp"

#include "QuenmoorSynth/engine/AudioDriver.hpp"
#include "QuenmoorSynth/engine/Bus.hpp"
#include "QuenmoorSynth/engine/BusAllocator.hpp"
#include "QuenmoorSynth/engine/BusGenerators.hpp"
#include "QuenmoorSynth/engine/Group.hpp"
#include "QuenmoorSynth/engine/NodeTreeMirror.hpp"
#include "QuenmoorSynth/engine/ParallelGroup.hpp"
#include "QuenmoorSynth/engine/ParameterNode.hpp"
#include "QuenmoorSynth/engine/QuenmoorMessageContext.hpp"
#include "QuenmoorSynth/engine/ScheduledEvent.hpp"
#include "QuenmoorSynth/engine/ScopeCapture.hpp"
#include "QuenmoorSynth/engine/SpectrumCapture.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/SynthesisEngineConfig.hpp"
#include "QuenmoorSynth/engine/Synthesizer.hpp"
#include "QuenmoorSynth/engine/SynthesizerBase.hpp"
#include "QuenmoorSynth/engine/TriggerEvent.hpp"
#include "QuenmoorSynth/engine/TriggerListener.hpp"
#include "QuenmoorSynth/engine/UIParam.hpp"

#include "QuenmoorSynth/drivers/EngineHost.hpp"
#include "QuenmoorSynth/drivers/JackAudioDriver.hpp"
#include "QuenmoorSynth/drivers/JackDeviceSelection.hpp"
#include "QuenmoorSynth/drivers/NRTDriver.hpp"
#include "QuenmoorSynth/drivers/NRTDriverError.hpp"
#include "QuenmoorSynth/drivers/NRTJob.hpp"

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
#include "QuenmoorSynth/generators/noise/NoiseBase.hpp"
#include "QuenmoorSynth/generators/noise/WhiteNoise.hpp"
#include "QuenmoorSynth/generators/oscillators/BandLimitedOscillators.hpp"
#include "QuenmoorSynth/generators/oscillators/OscSin.hpp"
#include "QuenmoorSynth/generators/oscillators/OscillatorBase.hpp"
#include "QuenmoorSynth/generators/oscillators/Panners.hpp"

#include "QuenmoorSynth/sequencing/QuenmoorClock.hpp"
#include "QuenmoorSynth/sequencing/ValueComputable.hpp"
