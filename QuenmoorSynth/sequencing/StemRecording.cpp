/*
 * Works out the names, start samples and ring sizes of stem files. stemFileName joins the list id,
 * the offset text, the cleaned process id and the play index. stemOffsetSamples reads the same
 * offset text back, so a start sample agrees with the rounded time in the name.
 */
#include "QuenmoorSynth/sequencing/StemRecording.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <locale>

namespace QuenmoorSynth {

namespace {
/// One code point from UTF-8 at `i`, moving `i` past it; -1 for a malformed sequence (one byte consumed).
int32_t nextCodePoint(const std::string& text, size_t& i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    int length = byte < 0x80           ? 1
                 : (byte >> 5) == 0x6  ? 2
                 : (byte >> 4) == 0xE  ? 3
                 : (byte >> 3) == 0x1E ? 4
                                       : 0;
    // A stray continuation byte gives length 0, and a sequence cut off by the end of the text is
    // caught before its missing bytes are read.
    if (length == 0 || i + static_cast<size_t>(length) > text.size()) {
        ++i;
        return -1;
    }
    // The mask drops the length bits of the lead byte. For C3 A9, C3 & 1F gives 3, and 3 << 6 | 29
    // gives E9, the letter é.
    int32_t code = length == 1 ? byte : byte & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
        if ((next & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so a valid character right after it is still
            // decoded.
            ++i;
            return -1;
        }
        code = (code << 6) | (next & 0x3F);
    }
    i += static_cast<size_t>(length);
    return code;
}

bool isUnicodeAlphanumeric(int32_t code) {
    if (code < 0x80)
        return (code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z');
    // The locale is built once, on first use. Its constructor throws where the system has no
    // C.UTF-8, and the classic locale then takes its place.
    static const std::locale utf8 = [] {
        try {
            return std::locale("C.UTF-8");
        } catch (...) {
            return std::locale::classic();
        }
    }();
    return std::use_facet<std::ctype<wchar_t>>(utf8).is(std::ctype_base::alnum, static_cast<wchar_t>(code));
}
} // namespace

std::string sanitisedFileNameComponent(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size();) {
        const size_t begin = i;
        // `i` moves on by at least one byte, so the loop ends. Kept characters are copied as their
        // original bytes, and "a/b" becomes "a_b".
        const int32_t code = nextCodePoint(text, i);
        if (code == '-' || code == '_' || (code >= 0 && isUnicodeAlphanumeric(code)))
            result.append(text, begin, i - begin);
        else
            result.push_back('_');
    }
    return result;
}

std::string stemOffsetText(double seconds) {
    // The negated test also turns NaN into 0.
    if (!(seconds >= 0)) seconds = 0;
    char buffer[64];
    // The width of 12 counts the point and four decimals, so 1.5 becomes "0000001.5000".
    std::snprintf(buffer, sizeof buffer, "%012.4f", seconds);
    return buffer;
}

std::optional<int64_t> stemOffsetSamples(const std::string& offsetText, double sampleRate) {
    double seconds = 0;
    const auto parsed = std::from_chars(offsetText.data(), offsetText.data() + offsetText.size(), seconds);
    // The whole text must be a number; trailing characters give no result. "0000001.5000" at 48000
    // Hz gives 72000.
    if (parsed.ec != std::errc() || parsed.ptr != offsetText.data() + offsetText.size()) return std::nullopt;
    const double samples = std::round(seconds * sampleRate);
    // 2^63 is exactly representable; every whole double below it and at or above -2^63 fits.
    constexpr double limit = 9223372036854775808.0;
    // Written negated so that NaN is refused as well; converting it or an out-of-range double to
    // int64_t would be undefined.
    if (!(samples < limit && samples >= -limit)) return std::nullopt;
    return static_cast<int64_t>(samples);
}

int64_t stemRingFrames(double sampleRate, int64_t channels) {
    // Rates and channel counts the writer refuses get the floor; the writer reports them.
    if (!(sampleRate > 0 && sampleRate <= 1e7) || channels < 1) return stemRingMinFrames;
    const auto wanted = static_cast<int64_t>(std::ceil(sampleRate * stemRingSeconds));
    int64_t frames = stemRingMinFrames;
    // Stereo at 48000 Hz wants 192000 frames, so 8192 doubles five times to 262144. The bound is
    // tested on the doubled size before each step, while the starting floor is kept even when many
    // channels take it past the bound.
    while (frames < wanted && (frames * 2) * channels <= stemRingMaxSamples)
        frames *= 2;
    return frames;
}

bool isCompressedStemFormat(AudioFileFormat format) {
    return format == AudioFileFormat::aacHigh || format == AudioFileFormat::aacMedium ||
           format == AudioFileFormat::alac;
}

std::string stemFileName(const ProcessRecordingConfig& config, double offsetSeconds,
                         const std::string& processID, int64_t playIndex) {
    std::string extension = isCompressedStemFormat(config.format) ? "m4a" : fileExtension(config.format);
    // Only the process id is cleaned here; the list id must arrive already sanitised. With list
    // "set", offset 1.5, process "pad 1", play index 0 and ALAC, the name is
    // "set_0000001.5000_pad_1_0.m4a".
    return config.sanitisedEventListID + "_" + stemOffsetText(offsetSeconds) + "_" +
           sanitisedFileNameComponent(processID) + "_" + std::to_string(playIndex) + "." + extension;
}

} // namespace QuenmoorSynth
