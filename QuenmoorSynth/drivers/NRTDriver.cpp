#include "QuenmoorSynth/drivers/NRTDriver.hpp"

#include "QuenmoorSynth/drivers/NRTInputFile.hpp"
#include "QuenmoorSynth/drivers/NRTOutputFile.hpp"
#include "QuenmoorSynth/engine/QuenmoorMessageContext.hpp"
#include "QuenmoorSynth/engine/ScheduleHorizon.hpp"
#include "QuenmoorSynth/engine/SynthesisEngine.hpp"
#include "QuenmoorSynth/engine/TriggerListener.hpp"
#include "QuenmoorSynth/platform/AudioThread.hpp"
#include "QuenmoorSynth/platform/Precondition.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace QuenmoorSynth {

namespace {

constexpr double twoToThe63 = 9223372036854775808.0;

/// Rendered blocks are gathered up to this many frames (rounded up to whole blocks) before they go to the
/// file: written block by block, a render of blocks of 64 made 45 000 small writes a minute.
constexpr int64_t writeBufferFrames = 8192;

double storedOffset(double offset) {
    return offset >= 0 ? offset : 0.0;
} // NaN compares false: 0

} // namespace

NRTDriver::NRTDriver(std::filesystem::path outputURL, double duration, AudioFileFormat format,
                     std::optional<std::filesystem::path> inputURL, double inputStartOffset)
    : outputURL_(std::move(outputURL))
    , outputFormat_(format)
    , duration_(duration)
    , inputURL_(std::move(inputURL))
    , inputStartOffset_(storedOffset(inputStartOffset)) {}

NRTDriver::~NRTDriver() = default;

void NRTDriver::closeInputFile() noexcept {
    inputFile_.reset();
}

void NRTDriver::letGoOfTriggerListener() noexcept {
    if (!triggerListener) return;
    heldTriggerListener_ = triggerListener;
    triggerListener.reset();
}

void NRTDriver::setup(SynthesisEngine& engine) {
    engine_ = engine.weakSelf();
    if (!triggerListener) triggerListener = heldTriggerListener_.lock();
    try {
        prepare(engine);
    } catch (...) {
        // No render follows: the listener is let go as at the end of one.
        letGoOfTriggerListener();
        throw;
    }
}

void NRTDriver::prepare(SynthesisEngine& engine) {
    // Before anything is sized by the channel count: a shape no file can hold is refused here.
    NRTOutputFile::checkOutputShape(outputFormat_, engine.sampleRate(), engine.numOutputChannels());
    const int64_t blockSize = engine.blockSize();
    writeBufferBlocks_ =
        std::max<int64_t>(1, (writeBufferFrames + blockSize - 1) / std::max<int64_t>(blockSize, 1));
    writeBuffer_.assign(static_cast<size_t>(writeBufferBlocks_ * blockSize * engine.numOutputChannels()),
                        0.0f);
    inputChannelCount_ = 0;
    inputStagingBuffers_.clear();
    inputPointers_.clear();
    inputFile_.reset();
    if (!inputURL_) return;

    inputFile_ =
        std::make_unique<NRTInputFile>(*inputURL_, engine.numInputChannels(), engine.sampleRate(), blockSize);
    inputChannelCount_ = inputFile_->channelCount();
    if (inputStartOffset_ > 0) {
        // An offset the sample clock cannot count is refused here, before any output file exists.
        const double frames = std::trunc(inputStartOffset_ * engine.sampleRate());
        if (!(frames >= 0 && frames < twoToThe63)) throw NRTDriverError::invalidDuration(inputStartOffset_);
        inputFile_->skip(static_cast<int64_t>(frames));
    }
    inputStagingBuffers_.assign(static_cast<size_t>(inputChannelCount_),
                                std::vector<float>(static_cast<size_t>(blockSize), 0.0f));
    for (const auto& buffer : inputStagingBuffers_)
        inputPointers_.push_back(buffer.data());
}

const std::vector<std::vector<float>>& NRTDriver::readInputBlock(int64_t frames) {
    if (inputChannelCount_ < 1) return noInput_;
    for (auto& buffer : inputStagingBuffers_)
        std::fill_n(buffer.begin(), std::min<int64_t>(frames, static_cast<int64_t>(buffer.size())), 0.0f);
    if (!inputFile_) return noInput_;
    inputFile_->read(inputStagingBuffers_, frames);
    return inputStagingBuffers_;
}

void NRTDriver::start() {
    std::shared_ptr<SynthesisEngine> engine = engine_.lock();
    if (!engine) return;
    struct RenderEnd {
        NRTDriver& driver;
        ~RenderEnd() {
            driver.closeInputFile();
            driver.letGoOfTriggerListener();
        }
    } endOfRenderOnEveryWayOut{*this};

    if (!std::isfinite(duration_) || duration_ < 0) throw NRTDriverError::invalidDuration(duration_);
    const double blocks =
        std::ceil(duration_ * engine->sampleRate() / static_cast<double>(engine->blockSize()));
    // Not a number (a rate that is not one), negative (a negative rate) or beyond the clock: refused.
    if (!(blocks >= 0 && blocks < twoToThe63)) throw NRTDriverError::invalidDuration(duration_);
    const int64_t totalBlocks = static_cast<int64_t>(blocks);

    int64_t frames = 0;
    if (__builtin_mul_overflow(totalBlocks, engine->blockSize(), &frames))
        frames = std::numeric_limits<int64_t>::max();
    // The rounded frame count is at most the whole blocks' (blocks were rounded up from the same product).
    const double exactFrames = std::round(duration_ * engine->sampleRate());
    if (writesExactDuration && exactFrames < static_cast<double>(frames))
        frames = static_cast<int64_t>(exactFrames);
    NRTOutputFile::checkContainerSize(outputFormat_, frames, engine->numOutputChannels());

    if (triggerListener)
        QM_PRECONDITION(
            !triggerListener->isStarted(),
            "an offline render drains its trigger listener itself: give it one that is not started");

    NRTOutputFile output(outputURL_, outputFormat_, engine->sampleRate(), engine->numOutputChannels());
    // Finished synthesizers are freed here between blocks, not by the engine's auto-free worker, whose
    // removals would wait for a main thread while this thread owns the engine.
    engine->_beginAutoFreeInPlace();
    struct AutoFreeInPlace {
        SynthesisEngine& engine;
        ~AutoFreeInPlace() { engine._endAutoFreeInPlace(); }
    } endAutoFreeOnEveryWayOut{*engine};
    // Routines and patterns of the engine are waited for before each block: they issue their voices at
    // exact samples, and a block rendered ahead of them would lose what falls inside it.
    OfflineRenderScope sequencing(*engine);
    const int64_t rendered = renderBlocks(*engine, totalBlocks, frames, output, sequencing);
    output.finish();
    engine->reportDroppedEvents();
    if (rendered < totalBlocks)
        throw NRTDriverError::cancelled(static_cast<double>(rendered * engine->blockSize()) /
                                        engine->sampleRate());
}

void NRTDriver::cancel() {
    cancelRequested_ = true;
    // Wakes a render that waits for its routines.
    if (auto engine = engine_.lock()) ScheduleHorizon::of(*engine)->cancelOfflineRender();
}

std::vector<std::string> NRTDriver::stallReports() const {
    auto engine = engine_.lock();
    return engine ? ScheduleHorizon::of(*engine)->stallReports() : std::vector<std::string>{};
}

void NRTDriver::stopSequencing() {
    if (auto engine = engine_.lock()) ScheduleHorizon::of(*engine)->stopKeepers();
}

int64_t NRTDriver::renderBlocks(SynthesisEngine& engine, int64_t totalBlocks, int64_t framesToWrite,
                                NRTOutputFile& output, OfflineRenderScope& sequencing) {
    const int64_t blockSize = engine.blockSize();
    const int64_t channels = engine.numOutputChannels();
    // Blocks gathered in writeBuffer_ and not yet written. On an error they are written before it leaves,
    // so that the file keeps every block rendered (a failure of that write itself is dropped).
    struct PendingBlocks {
        NRTOutputFile& output;
        const float* data;
        int64_t frames = 0;
        void write() {
            const int64_t n = frames;
            frames = 0;
            if (n > 0) output.write(data, n);
        }
        ~PendingBlocks() {
            if (frames == 0) return;
            try {
                write();
            } catch (...) {
            }
        }
    } pending{output, writeBuffer_.data()};
    for (int64_t block = 0; block < totalBlocks; ++block) {
        readInputBlock(blockSize);
        sequencing.awaitBlock(engine.currentTime());
        if (cancelRequested_.exchange(false) || sequencing.isCancelled()) {
            pending.write();
            return block;
        }
        {
            AudioThreadScope audio;
            engine.processBlock(std::span<const float* const>(inputPointers_), blockSize);
        }
        if (triggerListener)
            triggerListener->drain(QuenmoorMessageContext::immediate(triggerListener->engine()));
        std::span<float* const> buses = engine.audioBuses();
        float* interleaved = writeBuffer_.data() + pending.frames * channels;
        for (int64_t channel = 0; channel < channels && channel < static_cast<int64_t>(buses.size());
             ++channel) {
            const float* bus = buses[static_cast<size_t>(channel)];
            for (int64_t frame = 0; frame < blockSize; ++frame)
                interleaved[channel + frame * channels] = bus[frame];
        }
        const int64_t written = std::min(blockSize, framesToWrite);
        framesToWrite -= written;
        pending.frames += written;
        if (pending.frames >= writeBufferBlocks_ * blockSize) pending.write();
        // What the engine's background workers do for a live engine, here between blocks.
        engine.drainFreeQueue();
        engine._applyAutoFreeInPlace();
    }
    pending.write();
    return totalBlocks;
}

} // namespace QuenmoorSynth
