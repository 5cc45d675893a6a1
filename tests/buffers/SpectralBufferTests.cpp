/*
 * Pins how single spectral frames and runs of frames hold their bins and travel through memory and
 * disk. A frame keeps DC and Nyquist as signed reals, apart from the interior bins with their
 * magnitude and phase. Frames are written one at a time into a SpectralFrameBuffer, which tells
 * its capacity from the number of frames written; duration, trimming and saving follow the written
 * count. Bad shapes and rates throw, misuse of a built frame stops the process, and a file that
 * cannot be used ends in a SpectralFileError. Two helpers make recognisable frames and compare
 * them bin by bin.
 */
#include "QuenmoorSynth/buffers/QuenmoorBufferError.hpp"
#include "QuenmoorSynth/buffers/SpectralBuffer.hpp"

#include "tests/support/OutsideTools.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

using namespace QuenmoorSynth;
using QuenmoorTest::readFileBytes;
using QuenmoorTest::TemporaryFolder;
using QuenmoorTest::writeFileBytes;

TEST(SpectralBuffer, SmallestFrameHasOneInteriorBin) {
    // Size 4 gives 4 / 2 + 1 = 3 bins: DC at 0, one interior bin and Nyquist at 2. The general
    // accessors cover all three, but report the end bins as absolute values with phase 0, so a DC
    // of -2 reads as magnitude 2 and its sign can be seen in dcValue() alone.
    SpectralBuffer buffer(4);
    EXPECT_EQ(buffer.fftSize(), 4);
    EXPECT_EQ(buffer.binCount(), 3);
    buffer.dcValue() = -2.0f;
    buffer.nyquistValue() = 3.0f;
    buffer.magnitudeBin(1) = 1.5f;
    buffer.phaseBin(1) = 0.25f;
    EXPECT_EQ(buffer.magnitude(0), 2.0f);
    EXPECT_EQ(buffer.magnitude(1), 1.5f);
    EXPECT_EQ(buffer.magnitude(2), 3.0f);
    EXPECT_EQ(buffer.phase(0), 0.0f);
    EXPECT_EQ(buffer.phase(1), 0.25f);
    EXPECT_EQ(buffer.phase(2), 0.0f);
    EXPECT_TRUE(buffer.isValid());
    buffer.invalidate();
    EXPECT_FALSE(buffer.isValid());
}

TEST(SpectralBuffer, SettingDCOrNyquistMagnitudeKeepsTheSign) {
    SpectralBuffer buffer(8);
    buffer.dcValue() = -2.0f;
    // A magnitude carries no sign, so an end bin takes the new size and keeps the sign it had: -2
    // set to 0.5 becomes -0.5. For size 8 the Nyquist bin is 4, while bin 2 is interior and simply
    // stores the value.
    buffer.setMagnitude(0.5f, 0);
    EXPECT_EQ(buffer.dcValue(), -0.5f);
    buffer.dcValue() = 3.0f;
    buffer.setMagnitude(0.5f, 0);
    EXPECT_EQ(buffer.dcValue(), 0.5f);
    buffer.nyquistValue() = -1.0f;
    buffer.setMagnitude(4.0f, 4);
    EXPECT_EQ(buffer.nyquistValue(), -4.0f);
    buffer.setMagnitude(7.0f, 2);
    EXPECT_EQ(buffer.magnitudeBin(2), 7.0f);
}

TEST(SpectralBuffer, SplitComplexRoundTrip) {
    SpectralBuffer buffer(8);
    // Packed layout: DC and Nyquist have no imaginary part, so imag[0] carries the Nyquist value,
    // here -1. Bin 1 is 3 + 4i, which gives magnitude 5 and phase atan2(4, 3).
    const float real[4] = {1.0f, 3.0f, 0.0f, -2.0f};
    const float imag[4] = {-1.0f, 4.0f, 0.0f, 0.5f};
    buffer.setFromSplitComplex(real, imag);
    EXPECT_EQ(buffer.dcValue(), 1.0f);
    EXPECT_EQ(buffer.nyquistValue(), -1.0f);
    EXPECT_EQ(buffer.magnitudeBin(1), 5.0f);
    EXPECT_EQ(buffer.phaseBin(1), std::atan2(4.0f, 3.0f));
    float backReal[4], backImag[4];
    // The way back goes through cosine and sine of the stored phase, so the values may differ by
    // rounding and are compared with a tolerance.
    buffer.toSplitComplex(backReal, backImag);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(backReal[k], real[k], 1e-6f) << k;
        EXPECT_NEAR(backImag[k], imag[k], 1e-6f) << k;
    }
}

TEST(SpectralBufferDeathTest, PreconditionsStop) {
    EXPECT_DEATH(SpectralBuffer(2), "power of two");
    EXPECT_DEATH(SpectralBuffer(6), "power of two");
    SpectralBuffer buffer(8);
    // Interior bins of size 8 are 1 to 3, so magnitudeBin and phaseBin stop at both 0 and 4. The
    // general magnitude() takes 0 to 4, which makes 5 the first bin out of its range.
    EXPECT_DEATH(buffer.magnitudeBin(0), "interior bin");
    EXPECT_DEATH(buffer.phaseBin(4), "interior bin");
    EXPECT_DEATH(buffer.magnitude(5), "bin out of range");
    EXPECT_DEATH(buffer.setMagnitude(-1.0f, 1), "magnitude");
    // NaN must be refused just like a negative magnitude; a check written as "less than 0" would
    // let it through, since every ordered comparison with NaN is false.
    EXPECT_DEATH(buffer.setMagnitude(std::nanf(""), 1), "magnitude");
}

namespace {
/// A frame buffer of `frames` frames whose every value is distinct.
std::shared_ptr<SpectralFrameBuffer> numberedFrames(int64_t fftSize, int64_t frames) {
    auto buffer = std::make_shared<SpectralFrameBuffer>(fftSize, 128, frames, 48000);
    SpectralBuffer frame(fftSize);
    for (int64_t f = 0; f < frames; ++f) {
        // The numbers encode where they belong. Frame 1 has DC 1.5, Nyquist -1.25, and in bin 1
        // magnitude 101 and phase 0.1 - 1. The file test below relies on these formulas when it
        // reads raw bytes, so the two must change together. One scratch frame is refilled for each
        // write.
        frame.dcValue() = float(f) + 0.5f;
        frame.nyquistValue() = -float(f) - 0.25f;
        for (int64_t k = 1; k < fftSize / 2; ++k) {
            frame.magnitudeBin(k) = float(f * 100 + k);
            frame.phaseBin(k) = float(k) / 10.0f - float(f);
        }
        buffer->writeFrame(frame, f);
    }
    return buffer;
}

// Compares the first `frames` frames of both buffers exactly, because trimming, saving and loading
// move floats without doing arithmetic on them. The bins are walked by the half size of `a`, so
// both buffers need the same FFT size, and both must have at least `frames` frames.
void expectSameFrames(const SpectralFrameBuffer& a, const SpectralFrameBuffer& b, int64_t frames) {
    SpectralBuffer x(a.fftSize()), y(b.fftSize());
    for (int64_t f = 0; f < frames; ++f) {
        a.readFrame(x, f);
        b.readFrame(y, f);
        EXPECT_EQ(x.dcValue(), y.dcValue()) << f;
        EXPECT_EQ(x.nyquistValue(), y.nyquistValue()) << f;
        for (int64_t k = 1; k < a.halfSize(); ++k) {
            EXPECT_EQ(x.magnitudeBin(k), y.magnitudeBin(k)) << f << " " << k;
            EXPECT_EQ(x.phaseBin(k), y.phaseBin(k)) << f << " " << k;
        }
    }
}
} // namespace

TEST(SpectralFrameBuffer, DurationAndPhasorFrequency) {
    SpectralFrameBuffer buffer(8, 256, 10, 48000);
    EXPECT_EQ(buffer.framesWritten(), 10);
    // A new buffer counts its whole capacity as written. Ten frames 256 samples apart at 48000 Hz
    // last 2560 / 48000 = 0.0533 s, and a phasor that crosses them once in that time runs at the
    // inverse, 18.75 Hz.
    EXPECT_EQ(buffer.duration(), 10.0 * 256 / 48000);
    EXPECT_EQ(buffer.phasorFrequency(), 48000.0 / (10.0 * 256));
    // Without written frames or without a known rate the duration is 0. Its inverse would then be
    // a division by zero, so the frequency is an empty optional and callers have to handle that
    // case.
    buffer.setFramesWritten(0);
    EXPECT_EQ(buffer.duration(), 0);
    EXPECT_EQ(buffer.phasorFrequency(), std::nullopt);
    SpectralFrameBuffer noRate(8, 256, 10, 0);
    EXPECT_EQ(noRate.duration(), 0);
    EXPECT_EQ(noRate.phasorFrequency(), std::nullopt);
}

// Only the file loader checked the rate once: a frame buffer made in code at an infinite or huge rate made
// the additive resynthesis put out NaN on every sample. It is refused where it is made; the rates an engine
// runs at, and 0, below or NaN for none known, are taken.
TEST(SpectralFrameBuffer, RatesNoEngineRunsAtAreRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    // A rate above 0 and below 1 (1e-300 made the additive resynthesis play silence without a word) is
    // refused as well.
    for (const double rate : {inf, 1e300, 192000.5, 1e-300, 0.999}) {
        try {
            SpectralFrameBuffer buffer(8, 4, 2, rate);
            ADD_FAILURE() << rate << " was accepted";
        } catch (const QuenmoorBufferError& error) {
            EXPECT_EQ(error.kind(), QuenmoorBufferError::Kind::invalidParameter) << rate;
            EXPECT_NE(std::string(error.what()).find("at least 1 and at most 192000"), std::string::npos)
                << error.what();
        }
    }
    for (const double rate : {192000.0, 8000.0, 1.0, 0.0, -inf, std::nan("")}) {
        const SpectralFrameBuffer buffer(8, 4, 2, rate);
        EXPECT_EQ(buffer.frameCount(), 2) << rate;
    }
}

TEST(SpectralFrameBuffer, ShapesThatHoldNoFrameAreRefused) {
    struct Case {
        int64_t fftSize, hopSize, frameCount;
        // Serves both as the text the error message must contain and as the label of a failing
        // case, so each entry also proves that the message quotes the offending number.
        const char* says;
    };
    // Half of this as a frame count, at 8 floats a frame, comes to about 2^65 values, more than an
    // int64_t can count. The constructor has to notice this without letting the product wrap round
    // to a small size that could be allocated.
    const int64_t most = std::numeric_limits<int64_t>::max();
    for (const Case& c :
         {Case{8, 0, 2, "hop size above 0, not 0"}, Case{8, -4, 2, "hop size above 0, not -4"},
          Case{6, 4, 2, "power of two of at least 4, not 6"},
          Case{2, 1, 2, "power of two of at least 4, not 2"},
          Case{0, 4, 2, "power of two of at least 4, not 0"}, Case{8, 4, 0, "frame count above 0, not 0"},
          Case{8, 4, most / 2, "cannot hold"},
          // As a file may declare: 2^40 points threw std::bad_alloc out of the snippet.
          Case{int64_t{1} << 40, 4, 1, "at most 1048576, not 1099511627776"},
          Case{int64_t{1} << 21, 4, 1, "at most 1048576, not 2097152"}}) {
        try {
            SpectralFrameBuffer buffer(c.fftSize, c.hopSize, c.frameCount, 48000);
            ADD_FAILURE() << c.says << " was accepted";
        } catch (const QuenmoorBufferError& error) {
            EXPECT_EQ(error.kind(), QuenmoorBufferError::Kind::invalidParameter) << c.says;
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
}

TEST(SpectralFrameBuffer, InterpolationGoesTheShortWayRoundThePhaseCircle) {
    SpectralFrameBuffer buffer(4, 1, 2, 48000);
    SpectralBuffer frame(4);
    frame.magnitudeBin(1) = 1.0f;
    // The phases -3 and 3 are 6 apart the long way round but only 6 - 2 pi = -0.283 the short way.
    // Half of that from -3 is about -3.1416; plain interpolation would give 0, on the opposite
    // side of the circle.
    frame.phaseBin(1) = -3.0f;
    buffer.writeFrame(frame, 0);
    frame.magnitudeBin(1) = 3.0f;
    frame.phaseBin(1) = 3.0f;
    buffer.writeFrame(frame, 1);
    // Slot 0 belongs to DC, which has no phase. The marker 42 shows that interpolatePhases starts
    // at bin 1 and leaves that slot as it was.
    float out[2] = {42.0f, 0.0f};
    buffer.interpolatePhases(out, 0, 1, 0.5f);
    // The expected value repeats the float arithmetic, with the same rounded constant for 2 pi,
    // because the comparison is exact.
    EXPECT_EQ(out[1], -3.0f + (6.0f - 6.283185f) * 0.5f);
    EXPECT_FLOAT_EQ(out[1], -3.1415925f);
    EXPECT_EQ(out[0], 42.0f);
    // A quarter of the way from magnitude 1 to 3 is 1 + 0.25 * 2 = 1.5; magnitudes need no
    // wrapping.
    buffer.interpolateMagnitudes(out, 0, 1, 0.25f);
    EXPECT_EQ(out[1], 1.5f);
    buffer.phaseDelta(0, 1, out);
    EXPECT_EQ(out[1], 6.0f - 6.283185f);
    // Swapping the frames turns the sign round: -6 + 2 pi = 0.283. The delta is the second frame
    // minus the first, wrapped.
    buffer.phaseDelta(1, 0, out);
    EXPECT_EQ(out[1], -6.0f + 6.283185f);
}

TEST(SpectralFrameBuffer, TrimmedKeepsTheWrittenFrames) {
    auto buffer = numberedFrames(8, 10);
    // Capacity stays at 10 and only the written count falls to 3. trimmed() then returns a buffer
    // whose capacity equals that count, with hop size and rate carried over.
    buffer->setFramesWritten(3);
    auto trimmed = buffer->trimmed();
    EXPECT_EQ(trimmed->frameCount(), 3);
    EXPECT_EQ(trimmed->framesWritten(), 3);
    EXPECT_EQ(trimmed->hopSize(), 128);
    EXPECT_EQ(trimmed->sampleRate(), 48000);
    expectSameFrames(*buffer, *trimmed, 3);
}

TEST(SpectralFrameBufferDeathTest, TrimmedWithoutFramesStops) {
    SpectralFrameBuffer buffer(8, 1, 4, 48000);
    // A frame buffer cannot be made with 0 frames, so there is no valid trimmed result to return
    // and the call stops the process instead.
    buffer.setFramesWritten(0);
    EXPECT_DEATH(buffer.trimmed(), "no frames written");
}

TEST(SpectralFrameFile, WritesTheWrittenFramesAndLoadsThemBack) {
    TemporaryFolder folder;
    const auto path = folder / "frames.qmsf";
    auto buffer = numberedFrames(16, 10);
    buffer->setFramesWritten(3);
    buffer->write(path);
    const auto bytes = readFileBytes(path);
    // A 40-byte header is followed by 3 frames of 16 floats, 192 bytes. The seven frames that were
    // never marked as written do not reach the file.
    ASSERT_EQ(bytes.size(), 40u + 3u * 16u * 4u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QMSF");
    // Version, FFT size, hop size and frame count, each 32 bits wide, at offsets 4 to 19. The rate
    // follows as a double at offset 20, then 12 zero bytes fill the header up to 40.
    const uint32_t expectedFields[4] = {1, 16, 128, 3};
    EXPECT_EQ(std::memcmp(bytes.data() + 4, expectedFields, 16), 0);
    double rate;
    // Offset 20 is not a multiple of 8, so the double is copied out of the bytes; reading it
    // through a cast pointer could be a misaligned access.
    std::memcpy(&rate, bytes.data() + 20, 8);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin() + 28, bytes.begin() + 40),
              std::vector<unsigned char>(12, 0));
    // Frame 1 in file order: DC, Nyquist, 7 magnitudes, 7 phases.
    float frame1[16];
    // One frame takes 16 * 4 = 64 bytes, so frame 1 starts 64 bytes after the header.
    std::memcpy(frame1, bytes.data() + 40 + 64, 64);
    EXPECT_EQ(frame1[0], 1.5f);
    EXPECT_EQ(frame1[1], -1.25f);
    EXPECT_EQ(frame1[2], 101.0f);
    EXPECT_EQ(frame1[8], 107.0f);
    EXPECT_EQ(frame1[9], 0.1f - 1.0f);

    auto loaded = SpectralFrameBuffer::load(path);
    EXPECT_EQ(loaded->fftSize(), 16);
    EXPECT_EQ(loaded->hopSize(), 128);
    EXPECT_EQ(loaded->sampleRate(), 48000);
    EXPECT_EQ(loaded->frameCount(), 3);
    EXPECT_EQ(loaded->framesWritten(), 3);
    expectSameFrames(*buffer, *loaded, 3);

    // The last frame cut in half: the capacity stays as announced, the whole frames load.
    auto cut = bytes;
    // A frame is 64 bytes here, so 32 bytes less leaves two whole frames and a half one, which is
    // not loaded.
    cut.resize(cut.size() - 32);
    writeFileBytes(folder / "cut.qmsf", cut);
    auto partial = SpectralFrameBuffer::load(folder / "cut.qmsf");
    EXPECT_EQ(partial->frameCount(), 3);
    EXPECT_EQ(partial->framesWritten(), 2);
    expectSameFrames(*buffer, *partial, 2);
}

TEST(SpectralFrameFile, RefusedFilesGiveTheirErrors) {
    TemporaryFolder folder;
    // Builds a bare header. The rate field stays 0, meaning no known rate, so the cases made from
    // it cannot fail because of their rate.
    auto header = [](const char* magic, uint32_t version, uint32_t fftSize, uint32_t hop, uint32_t frames) {
        std::vector<unsigned char> bytes(40, 0);
        std::memcpy(bytes.data(), magic, 4);
        const uint32_t fields[4] = {version, fftSize, hop, frames};
        std::memcpy(bytes.data() + 4, fields, 16);
        return bytes;
    };
    auto valid = header("QMSF", 1, 8, 4, 1);
    // One frame of 8 floats is 32 bytes.
    valid.resize(40 + 32);
    // A whole one-frame file whose header gives `rate`: readers scale frequencies by a positive rate.
    auto withRate = [&valid](double rate) {
        auto bytes = valid;
        std::memcpy(bytes.data() + 20, &rate, 8);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        SpectralFileError expected;
    };
    // Each case damages one property. A file one byte shorter than the header counts as having no
    // valid magic, even though its first four bytes are right. 2^31 is a power of two, so it is
    // the upper size limit that refuses it. Rates which the constructor rejects as
    // invalidParameter must come out of the loader as invalidHeader.
    const Case cases[] = {
        {"39 bytes", std::vector<unsigned char>(valid.begin(), valid.begin() + 39),
         SpectralFileError::invalidMagic()},
        {"bad magic", header("QMSX", 1, 8, 4, 1), SpectralFileError::invalidMagic()},
        {"version 2", header("QMSF", 2, 8, 4, 1), SpectralFileError::unsupportedVersion(2)},
        {"fftSize 6", header("QMSF", 1, 6, 4, 1), SpectralFileError::invalidHeader()},
        {"fftSize 2", header("QMSF", 1, 2, 4, 1), SpectralFileError::invalidHeader()},
        {"fftSize 2^31", header("QMSF", 1, 0x80000000u, 4, 1), SpectralFileError::invalidHeader()},
        {"hopSize 0", header("QMSF", 1, 8, 0, 1), SpectralFileError::invalidHeader()},
        {"no frames", header("QMSF", 1, 8, 4, 0), SpectralFileError::invalidHeader()},
        {"rate infinite", withRate(std::numeric_limits<double>::infinity()),
         SpectralFileError::invalidHeader()},
        {"rate 1e300", withRate(1e300), SpectralFileError::invalidHeader()},
        {"rate 192001", withRate(192001.0), SpectralFileError::invalidHeader()},
        {"rate 1e-300", withRate(1e-300), SpectralFileError::invalidHeader()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(folder / "bad.qmsf", c.bytes);
        try {
            SpectralFrameBuffer::load(folder / "bad.qmsf");
            ADD_FAILURE() << "loaded";
        } catch (const SpectralFileError& error) {
            EXPECT_EQ(error, c.expected) << error.what();
        }
    }
    // No known rate (0, below 0, NaN) and the highest an engine runs at still load.
    for (const double rate : {0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(), 192000.0}) {
        writeFileBytes(folder / "rate.qmsf", withRate(rate));
        EXPECT_EQ(SpectralFrameBuffer::load(folder / "rate.qmsf")->framesWritten(), 1) << rate;
    }
    // The inner handler checks which error it was and throws it on, so that EXPECT_THROW still
    // sees it; without the rethrow the macro would report that nothing was thrown. The next two
    // checks work the same way.
    EXPECT_THROW(
        try { SpectralFrameBuffer::load(folder / "missing.qmsf"); } catch (const SpectralFileError& error) {
            EXPECT_EQ(error, SpectralFileError::cannotOpenFile());
            throw;
        },
        SpectralFileError);
    // A directory exists, and on some systems it can even be opened for reading, yet loading it
    // has to end in the same error as a missing file.
    EXPECT_THROW(
        try { SpectralFrameBuffer::load(folder.path()); } catch (const SpectralFileError& error) {
            EXPECT_EQ(error, SpectralFileError::cannotOpenFile());
            throw;
        },
        SpectralFileError);
    EXPECT_THROW(
        try {
            // write() does not create missing parent folders.
            numberedFrames(8, 1)->write(folder / "missing" / "x.qmsf");
        } catch (const SpectralFileError& error) {
            EXPECT_EQ(error, SpectralFileError::cannotCreateFile());
            throw;
        },
        SpectralFileError);
}

TEST(SpectralFrameFile, HeaderClaimingMoreFramesThanTheFileHoldsAllocatesOnlyWhatIsThere) {
    TemporaryFolder folder;
    auto buffer = numberedFrames(1024, 2);
    buffer->write(folder / "two.qmsf");
    auto bytes = readFileBytes(folder / "two.qmsf");
    const uint32_t claimed = 0xFFFFFFFFu; // about 4 billion frames of 4 KB each
    // The frame count is the last of the four fields, at offset 16. Taken at its word it would ask
    // for about 16 TB, so the loader has to limit the capacity by the size of the file, which
    // holds two frames.
    std::memcpy(bytes.data() + 16, &claimed, 4);
    writeFileBytes(folder / "claims.qmsf", bytes);
    auto loaded = SpectralFrameBuffer::load(folder / "claims.qmsf");
    EXPECT_EQ(loaded->frameCount(), 2);
    EXPECT_EQ(loaded->framesWritten(), 2);
    expectSameFrames(*buffer, *loaded, 2);

    bytes.resize(40); // header only: loads with no frames
    writeFileBytes(folder / "empty.qmsf", bytes);
    auto empty = SpectralFrameBuffer::load(folder / "empty.qmsf");
    // A buffer needs room for at least one frame, so the capacity is 1 and only framesWritten()
    // tells that nothing was loaded.
    EXPECT_EQ(empty->frameCount(), 1);
    EXPECT_EQ(empty->framesWritten(), 0);
}
