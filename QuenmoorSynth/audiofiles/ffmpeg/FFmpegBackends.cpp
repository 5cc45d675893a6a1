// The FFmpeg backends of the extended audio file service, built as the module libQuenmoorFFmpeg and loaded
// by the library the first time a file needs them (see ExtendedAudioFileBackend.hpp).

#include "QuenmoorSynth/audiofiles/ExtendedAudioFileBackend.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cstdarg>
#include <mutex>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

static_assert(QuenmoorSynth::ffmpegErrorTextSize >= AV_ERROR_MAX_STRING_SIZE);

namespace QuenmoorSynth {

namespace {

using namespace ExtendedAudioFileRules;

// ---------------------------------------------------------------------------------------------------------
// FFmpeg: reading what libsndfile cannot, writing AAC and Apple Lossless in M4A.

struct FormatContextCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct SwrFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

/// The decoder's or encoder's channel layout, or the default layout of its channel count when the stream
/// gives no order, so that the sample converter accepts it.
AVChannelLayout usableLayout(const AVChannelLayout& layout) {
    AVChannelLayout result{};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&layout) == 0)
        av_channel_layout_default(&result, layout.nb_channels);
    else
        av_channel_layout_copy(&result, &layout);
    return result;
}

class FFmpegReader final : public ExtendedAudioFile::Backend {
public:
    static int32_t open(const std::filesystem::path& url, std::unique_ptr<ExtendedAudioFile::Backend>& out) {
        auto reader = std::unique_ptr<FFmpegReader>(new FFmpegReader);
        AVFormatContext* rawFormat = nullptr;
        AVDictionary* options = nullptr;
        // Only the local file itself: a playlist or reference file must not make us open other paths or URLs.
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        const std::string path = "file:" + url.string();
        int status = avformat_open_input(&rawFormat, path.c_str(), nullptr, &options);
        av_dict_free(&options);
        if (status < 0) return status;
        reader->format_.reset(rawFormat);
        if ((status = avformat_find_stream_info(rawFormat, nullptr)) < 0) return status;
        const AVCodec* decoder = nullptr;
        status = av_find_best_stream(rawFormat, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        if (status < 0) return status;
        if (!decoder) return AVERROR_DECODER_NOT_FOUND;
        reader->stream_ = rawFormat->streams[status];
        reader->decoder_.reset(avcodec_alloc_context3(decoder));
        if (!reader->decoder_) return AVERROR(ENOMEM);
        if ((status = avcodec_parameters_to_context(reader->decoder_.get(), reader->stream_->codecpar)) < 0)
            return status;
        if ((status = avcodec_open2(reader->decoder_.get(), decoder, nullptr)) < 0) return status;
        if (reader->decoder_->sample_rate <= 0 || reader->decoder_->ch_layout.nb_channels <= 0)
            return AVERROR_INVALIDDATA;
        // The stream's shape as it opens is what the caller sizes its buffers by; frames that arrive in
        // another shape later (an MP3 that turns from mono to stereo) are converted to it.
        reader->sampleRate_ = reader->decoder_->sample_rate;
        reader->layout_ = usableLayout(reader->decoder_->ch_layout);
        reader->fileBytes_ = fileByteCount(url);
        reader->frame_.reset(av_frame_alloc());
        reader->packet_.reset(av_packet_alloc());
        if (!reader->frame_ || !reader->packet_) return AVERROR(ENOMEM);
        out = std::move(reader);
        return 0;
    }

    int32_t getFileDataFormat(AudioStreamBasicDescription& description) const override {
        description = {};
        const AVCodecParameters* parameters = stream_->codecpar;
        description.mSampleRate = double(sampleRate_);
        description.mChannelsPerFrame = uint32_t(layout_.nb_channels);
        switch (parameters->codec_id) {
        case AV_CODEC_ID_AAC:
            description.mFormatID = kAudioFormatMPEG4AAC;
            break;
        case AV_CODEC_ID_ALAC:
            description.mFormatID = kAudioFormatAppleLossless;
            break;
        default:
            description.mFormatID = fourCharCode("????");
            break;
        }
        description.mFramesPerPacket = uint32_t(std::max(parameters->frame_size, 0));
        return 0;
    }

    int32_t getFileLengthFrames(int64_t& frames) const override {
        const int rate = sampleRate_;
        int64_t announced = -1;
        if (stream_->duration != AV_NOPTS_VALUE && stream_->duration >= 0)
            announced = av_rescale_q(stream_->duration, stream_->time_base, AVRational{1, rate});
        else if (format_->duration != AV_NOPTS_VALUE && format_->duration >= 0)
            announced = av_rescale_q(format_->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, rate});
        // A stream whose length nothing states (an Ogg stream cut short, a damaged header) is still read: its
        // length is not exact, and readers decode it to its end.
        frames = boundedFrameCount(announced, fileBytes_);
        return 0;
    }

    /// Only a length the container states (an MP4 movie, an MP3 frame count), not one guessed from the bit
    /// rate; a codec's priming and padding, and whole packets counted where the last is partly used (Apple
    /// Lossless in CAF), make the decoded length differ from it by up to a packet or two.
    int64_t statedLengthFrames(int64_t& tolerance) const override {
        tolerance = 2 * int64_t(std::max(stream_->codecpar->frame_size, 4096));
        if (format_->duration_estimation_method != AVFMT_DURATION_FROM_STREAM ||
            stream_->duration == AV_NOPTS_VALUE || stream_->duration < 0)
            return -1;
        return av_rescale_q(stream_->duration, stream_->time_base, AVRational{1, sampleRate_});
    }

    int32_t read(float* interleaved, int64_t& frames) override {
        if (!clientFormatSet_ || !format_) {
            frames = 0;
            return -EINVAL;
        }
        const int64_t wanted = std::max<int64_t>(frames, 0);
        const size_t channels = size_t(layout_.nb_channels);
        int64_t delivered = 0;
        while (delivered < wanted) {
            const size_t available = pending_.size() / channels - pendingStart_;
            if (available > 0) {
                const size_t take = size_t(std::min<int64_t>(int64_t(available), wanted - delivered));
                std::copy_n(pending_.begin() + ptrdiff_t(pendingStart_ * channels), take * channels,
                            interleaved + size_t(delivered) * channels);
                pendingStart_ += take;
                delivered += int64_t(take);
                continue;
            }
            pending_.clear();
            pendingStart_ = 0;
            if (finished_) break;
            if (const int32_t status = decodeMore(); status != 0) {
                frames = delivered;
                return delivered > 0 ? 0 : status;
            }
        }
        frames = delivered;
        return 0;
    }

    int32_t dispose() override {
        converter_.reset();
        decoder_.reset();
        format_.reset();
        return 0;
    }

    ~FFmpegReader() override {
        dispose();
        av_channel_layout_uninit(&layout_);
        av_channel_layout_uninit(&converterInputLayout_);
    }

private:
    FFmpegReader() = default;

    int32_t damage(int64_t& atFrame) const override {
        atFrame = damageFrame_;
        return damageStatus_;
    }

    /// Decodes until at least one frame is pending or the stream ends. Data that does not decode is damage:
    /// a packet the decoder refuses is skipped, as players do, and the rest of the file still decodes; data
    /// the demuxer cannot make packets of (a tag or junk after the last block) ends the stream there once
    /// something has decoded. Either is noted (damage()); a file of which nothing decodes is refused.
    int32_t decodeMore() {
        while (true) {
            int status = avcodec_receive_frame(decoder_.get(), frame_.get());
            if (status == 0) {
                const int32_t converted = appendConverted();
                av_frame_unref(frame_.get());
                if (converted != 0) return converted;
                if (!pending_.empty()) return 0;
                continue;
            }
            if (status == AVERROR_EOF || (status == AVERROR(EAGAIN) && draining_)) {
                finished_ = true;
                return flushConverter();
            }
            if (status == AVERROR_INVALIDDATA) {
                // A frame that does not decode is skipped; at the end of the stream there is nothing after
                // it.
                noteDamage(status);
                if (!draining_) continue;
                finished_ = true;
                return flushConverter();
            }
            if (status != AVERROR(EAGAIN)) return status;
            status = av_read_frame(format_.get(), packet_.get());
            if (status == AVERROR_INVALIDDATA && packetsDecoded_ > 0) noteDamage(status);
            if (status == AVERROR_EOF || (status == AVERROR_INVALIDDATA && packetsDecoded_ > 0)) {
                draining_ = true;
                avcodec_send_packet(decoder_.get(), nullptr);
                continue;
            }
            if (status < 0) return status;
            if (packet_->stream_index == stream_->index) {
                status = avcodec_send_packet(decoder_.get(), packet_.get());
                if (status == AVERROR_INVALIDDATA) noteDamage(status);
                if (status == 0) ++packetsDecoded_;
                if (status < 0 && status != AVERROR(EAGAIN) && status != AVERROR_INVALIDDATA) {
                    av_packet_unref(packet_.get());
                    return status;
                }
            }
            av_packet_unref(packet_.get());
        }
    }

    /// A fault met where the demuxer has read to the end of the file is a file cut short (its last packet
    /// incomplete, or missing), which the service tells by the length the file states; damage lies within.
    void noteDamage(int status) {
        if (damageStatus_ != 0) return;
        AVIOContext* io = format_->pb;
        if (io != nullptr && (avio_feof(io) || (fileBytes_ > 0 && avio_tell(io) >= fileBytes_))) return;
        damageStatus_ = status;
        damageFrame_ = framesDecoded_;
    }

    /// Converts the decoded frame to interleaved floats in the shape the stream opened with and appends them
    /// to the pending frames. A frame in another channel layout or at another rate is remixed or resampled;
    /// a frame the converter cannot take is refused with its error.
    int32_t appendConverted() {
        if (frame_->nb_samples <= 0 || frame_->sample_rate <= 0 || frame_->ch_layout.nb_channels <= 0)
            return 0;
        // Streams that switch rates (MP3 between 8 and 48 kHz) stay within a factor of 6; a wider jump
        // would make one frame resample into an unbounded number.
        if (int64_t(frame_->sample_rate) > int64_t(maxRateChange) * sampleRate_ ||
            int64_t(sampleRate_) > int64_t(maxRateChange) * frame_->sample_rate)
            return AVERROR_INVALIDDATA;
        AVChannelLayout input = usableLayout(frame_->ch_layout);
        const bool sameInput = converter_ && frame_->format == converterInputFormat_ &&
                               frame_->sample_rate == converterInputRate_ &&
                               av_channel_layout_compare(&input, &converterInputLayout_) == 0;
        if (!sameInput) {
            // What a resampler still holds belongs before the frames of the new shape.
            if (const int32_t status = flushConverter(); status != 0) {
                av_channel_layout_uninit(&input);
                return status;
            }
            SwrContext* raw = nullptr;
            int status = swr_alloc_set_opts2(&raw, &layout_, AV_SAMPLE_FMT_FLT, sampleRate_, &input,
                                             AVSampleFormat(frame_->format), frame_->sample_rate, 0, nullptr);
            converter_.reset(raw);
            if (status >= 0) status = swr_init(raw);
            av_channel_layout_uninit(&converterInputLayout_);
            converterInputLayout_ = input;
            if (status < 0) {
                converter_.reset();
                return status;
            }
            converterInputFormat_ = frame_->format;
            converterInputRate_ = frame_->sample_rate;
        } else {
            av_channel_layout_uninit(&input);
        }
        // A container that states its playing length (an MP4 edit list) shortens the last packet's duration
        // to it; the decoder still gives the whole packet, whose rest is the encoder's padding. Only a time
        // base that counts whole samples says so exactly: durations in milliseconds (Matroska) round.
        int samples = frame_->nb_samples;
        const AVRational base = stream_->time_base;
        if (frame_->pkt_duration > 0 && base.num == 1 && base.den > 0 &&
            base.den % frame_->sample_rate == 0) {
            const int64_t stated =
                av_rescale_q(frame_->pkt_duration, stream_->time_base, AVRational{1, frame_->sample_rate});
            if (stated > 0 && stated < samples) samples = int(stated);
        }
        return convert(const_cast<const uint8_t**>(frame_->extended_data), samples);
    }

    /// Appends what the converter makes of `inputFrames` frames (none: what it still holds).
    int32_t convert(const uint8_t** input, int inputFrames) {
        const size_t channels = size_t(layout_.nb_channels);
        const int capacity = swr_get_out_samples(converter_.get(), inputFrames);
        if (capacity < 0) return capacity;
        if (capacity == 0) return 0;
        const size_t start = pending_.size();
        pending_.resize(start + size_t(capacity) * channels);
        uint8_t* output[1] = {reinterpret_cast<uint8_t*>(pending_.data() + start)};
        const int converted = swr_convert(converter_.get(), output, capacity, input, inputFrames);
        if (converted < 0) {
            pending_.resize(start);
            return converted;
        }
        pending_.resize(start + size_t(converted) * channels);
        framesDecoded_ += converted;
        return 0;
    }

    /// Appends what a resampling converter still holds; nothing for one that only converts or remixes.
    int32_t flushConverter() {
        if (!converter_) return 0;
        return convert(nullptr, 0);
    }

    std::unique_ptr<AVFormatContext, FormatContextCloser> format_;
    std::unique_ptr<AVCodecContext, CodecContextFreer> decoder_;
    std::unique_ptr<SwrContext, SwrFreer> converter_;
    std::unique_ptr<AVFrame, FrameFreer> frame_;
    std::unique_ptr<AVPacket, PacketFreer> packet_;
    AVStream* stream_ = nullptr;
    int converterInputFormat_ = -1;
    int converterInputRate_ = 0;
    AVChannelLayout converterInputLayout_{};
    int sampleRate_ = 0;
    AVChannelLayout layout_{};
    int64_t fileBytes_ = 0;
    std::vector<float> pending_;
    size_t pendingStart_ = 0;
    bool draining_ = false;
    bool finished_ = false;
    /// Frames converted so far; where the first damage was met, and what it was (0: none yet).
    int64_t framesDecoded_ = 0;
    /// Packets the decoder took: once some have, data the demuxer cannot read is damage after them.
    int64_t packetsDecoded_ = 0;
    int64_t damageFrame_ = 0;
    int32_t damageStatus_ = 0;
};

class FFmpegM4AWriter final : public ExtendedAudioFile::Backend {
public:
    static int32_t create(const std::filesystem::path& url, const AudioStreamBasicDescription& fileFormat,
                          std::unique_ptr<ExtendedAudioFile::Backend>& out) {
        AVCodecID codecID;
        if (fileFormat.mFormatID == kAudioFormatMPEG4AAC)
            codecID = AV_CODEC_ID_AAC;
        else if (fileFormat.mFormatID == kAudioFormatAppleLossless)
            codecID = AV_CODEC_ID_ALAC;
        else
            return -EINVAL;
        const int rate = integerSampleRate(fileFormat.mSampleRate);
        const int channels = int(std::min<uint32_t>(fileFormat.mChannelsPerFrame, 64));
        if (rate == 0 || channels < 1) return -EINVAL;
        const AVCodec* encoder = avcodec_find_encoder(codecID);
        if (!encoder) return AVERROR_ENCODER_NOT_FOUND;

        auto writer = std::unique_ptr<FFmpegM4AWriter>(new FFmpegM4AWriter);
        writer->description_ = fileFormat;
        writer->encoder_.reset(avcodec_alloc_context3(encoder));
        if (!writer->encoder_) return AVERROR(ENOMEM);
        AVCodecContext* context = writer->encoder_.get();
        context->sample_rate = rate;
        context->time_base = AVRational{1, rate};
        if (const int status = chooseLayout(encoder, channels, context->ch_layout); status < 0) return status;
        if (codecID == AV_CODEC_ID_AAC) {
            context->sample_fmt = AV_SAMPLE_FMT_FLTP;
        } else {
            // Apple Lossless from 24-bit source data: the encoder takes 32-bit samples and keeps the top 24
            // bits.
            context->sample_fmt = AV_SAMPLE_FMT_S32P;
            context->bits_per_raw_sample = 24;
        }
        if (encoder->supported_samplerates) {
            bool supported = false;
            for (const int* r = encoder->supported_samplerates; *r != 0; ++r)
                supported |= *r == rate;
            if (!supported) return -EINVAL;
        }

        AVFormatContext* rawFormat = nullptr;
        const std::string path = "file:" + url.string();
        int status = avformat_alloc_output_context2(&rawFormat, nullptr, "ipod", path.c_str());
        if (status < 0) return status;
        writer->format_.reset(rawFormat);
        if (rawFormat->oformat->flags & AVFMT_GLOBALHEADER) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        writer->stream_ = avformat_new_stream(rawFormat, nullptr);
        if (!writer->stream_) return AVERROR(ENOMEM);
        writer->frame_.reset(av_frame_alloc());
        writer->packet_.reset(av_packet_alloc());
        if (!writer->frame_ || !writer->packet_) return AVERROR(ENOMEM);
        if ((status = avio_open(&rawFormat->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) return status;
        writer->opened_ = true;
        out = std::move(writer);
        return 0;
    }

    ~FFmpegM4AWriter() override { dispose(); }

    int32_t getFileDataFormat(AudioStreamBasicDescription& description) const override {
        description = description_;
        return 0;
    }
    int32_t getFileLengthFrames(int64_t& frames) const override {
        frames = framesWritten_;
        return 0;
    }

    bool hasEncoder() const override { return true; }

    int32_t setEncoderBitRate(uint32_t bitsPerSecond) override {
        if (encoderOpen_ || !encoder_) return -EINVAL;
        encoder_->bit_rate = int64_t(bitsPerSecond);
        return 0;
    }

    int32_t applyEncoderSettings() override { return openEncoder(); }

    /// The encoder holds frames back, so a frame is counted written once it is handed to the encoder.
    int32_t write(const float* interleaved, int64_t frames, int64_t& framesWritten) override {
        framesWritten = 0;
        if (!format_ || !clientFormatSet_) return -EINVAL;
        if (frames <= 0) return 0;
        if (const int32_t status = openEncoder(); status != 0) return status;
        const size_t channels = size_t(encoder_->ch_layout.nb_channels);
        pending_.insert(pending_.end(), interleaved, interleaved + size_t(frames) * channels);
        const size_t frameSize = size_t(encoder_->frame_size);
        size_t consumed = 0;
        int32_t status = 0;
        while (pending_.size() - consumed >= frameSize * channels) {
            if ((status = encode(pending_.data() + consumed, int(frameSize))) != 0) break;
            consumed += frameSize * channels;
        }
        pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(consumed));
        if (status == 0) {
            framesWritten_ += frames;
            framesWritten = frames;
        }
        return status;
    }

    int32_t dispose() override {
        // A writer whose file could not be created has nothing to complete: it only lets go of what it made.
        if (!opened_) {
            format_.reset();
            converter_.reset();
            encoder_.reset();
            return 0;
        }
        opened_ = false;
        int32_t status = openEncoder();
        if (status == 0 && !pending_.empty()) {
            const size_t channels = size_t(encoder_->ch_layout.nb_channels);
            status = encode(pending_.data(), int(pending_.size() / channels));
            pending_.clear();
        }
        if (status == 0) status = encode(nullptr, 0);
        if (status == 0 && headerWritten_) status = av_write_trailer(format_.get());
        const int closeStatus = avio_closep(&format_->pb);
        if (status == 0) status = closeStatus;
        format_.reset();
        converter_.reset();
        encoder_.reset();
        return status;
    }

private:
    FFmpegM4AWriter() = default;

    struct OutputFormatFreer {
        void operator()(AVFormatContext* context) const {
            if (context->pb) avio_closep(&context->pb);
            avformat_free_context(context);
        }
    };

    /// A buffer's channels are no speaker layout: each must come back as it was written. AAC codes a channel
    /// its layout names low-frequency effects in a narrow-band element, which the encoder's own first layout
    /// of several counts has (2.1 for three channels, 5.1, 6.1, 7.1), so AAC files of every count take a
    /// layout of full-band channels only (beyond five, described with a program config element). Apple
    /// Lossless keeps every sample whatever the layout, and its encoder takes only its own.
    static int chooseLayout(const AVCodec* encoder, int channels, AVChannelLayout& layout) {
        if (encoder->id == AV_CODEC_ID_AAC) {
            for (const uint64_t mask : {AV_CH_LAYOUT_MONO, AV_CH_LAYOUT_STEREO, AV_CH_LAYOUT_SURROUND,
                                        AV_CH_LAYOUT_4POINT0, AV_CH_LAYOUT_5POINT0_BACK, AV_CH_LAYOUT_6POINT0,
                                        AV_CH_LAYOUT_7POINT0, AV_CH_LAYOUT_OCTAGONAL})
                if (__builtin_popcountll(mask) == channels) return av_channel_layout_from_mask(&layout, mask);
        }
        if (encoder->ch_layouts) {
            for (const AVChannelLayout* l = encoder->ch_layouts; l->nb_channels != 0; ++l)
                if (l->nb_channels == channels) return av_channel_layout_copy(&layout, l);
            return -EINVAL;
        }
        av_channel_layout_default(&layout, channels);
        return 0;
    }

    int32_t openEncoder() {
        if (encoderOpen_) return openStatus_;
        encoderOpen_ = true;
        AVCodecContext* context = encoder_.get();
        int status = avcodec_open2(context, context->codec, nullptr);
        if (status >= 0) status = avcodec_parameters_from_context(stream_->codecpar, context);
        if (status >= 0) {
            stream_->time_base = context->time_base;
            SwrContext* raw = nullptr;
            status =
                swr_alloc_set_opts2(&raw, &context->ch_layout, context->sample_fmt, context->sample_rate,
                                    &context->ch_layout, AV_SAMPLE_FMT_FLT, context->sample_rate, 0, nullptr);
            converter_.reset(raw);
            if (status >= 0) status = swr_init(raw);
        }
        if (status >= 0) {
            // The edit list that hides the encoder's priming states the playing length in the movie's time
            // scale; at the default of 1000 per second the length would be cut to whole milliseconds.
            AVDictionary* options = nullptr;
            av_dict_set_int(&options, "movie_timescale", context->sample_rate, 0);
            status = avformat_write_header(format_.get(), &options);
            av_dict_free(&options);
        }
        if (status >= 0) headerWritten_ = true;
        openStatus_ = status < 0 ? status : 0;
        return openStatus_;
    }

    /// Encodes `frames` frames (nullptr: flushes the encoder) and writes the packets it returns.
    int32_t encode(const float* interleaved, int frames) {
        int status = 0;
        if (interleaved) {
            AVFrame* frame = frame_.get();
            av_frame_unref(frame);
            frame->nb_samples = frames;
            frame->format = encoder_->sample_fmt;
            frame->sample_rate = encoder_->sample_rate;
            if ((status = av_channel_layout_copy(&frame->ch_layout, &encoder_->ch_layout)) < 0) return status;
            if ((status = av_frame_get_buffer(frame, 0)) < 0) return status;
            const uint8_t* input[1] = {reinterpret_cast<const uint8_t*>(interleaved)};
            if ((status = swr_convert(converter_.get(), frame->extended_data, frames, input, frames)) < 0)
                return status;
            frame->pts = nextPts_;
            nextPts_ += frames;
            status = avcodec_send_frame(encoder_.get(), frame);
        } else {
            status = avcodec_send_frame(encoder_.get(), nullptr);
        }
        if (status < 0) return status;
        while (true) {
            status = avcodec_receive_packet(encoder_.get(), packet_.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
            if (status < 0) return status;
            av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            status = av_interleaved_write_frame(format_.get(), packet_.get());
            if (status < 0) return status;
        }
    }

    AudioStreamBasicDescription description_;
    std::unique_ptr<AVFormatContext, OutputFormatFreer> format_;
    std::unique_ptr<AVCodecContext, CodecContextFreer> encoder_;
    std::unique_ptr<SwrContext, SwrFreer> converter_;
    std::unique_ptr<AVFrame, FrameFreer> frame_;
    std::unique_ptr<AVPacket, PacketFreer> packet_;
    AVStream* stream_ = nullptr;
    std::vector<float> pending_;
    int64_t nextPts_ = 0;
    int64_t framesWritten_ = 0;
    /// The file is open for writing; until then, and once disposed, there is nothing to complete.
    bool opened_ = false;
    bool encoderOpen_ = false;
    bool headerWritten_ = false;
    int32_t openStatus_ = 0;
};

/// FFmpeg prints its own diagnostics on stderr unless given a log callback. The file layer reports every
/// failure through its statuses and the callers' errors, and prints nothing of its own, so the module's
/// callback keeps FFmpeg's messages out of the process's output; it is installed before the first call into
/// FFmpeg and stays for the life of the process.
void routeFFmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback([](void*, int, const char*, va_list) {}); });
}

} // namespace

} // namespace QuenmoorSynth

extern "C" [[gnu::visibility("default")]] int32_t
quenmoorFFmpegOpenReader(const std::filesystem::path& url,
                         std::unique_ptr<QuenmoorSynth::ExtendedAudioFile::Backend>& out) {
    QuenmoorSynth::routeFFmpegLog();
    return QuenmoorSynth::FFmpegReader::open(url, out);
}

extern "C" [[gnu::visibility("default")]] int32_t
quenmoorFFmpegCreateM4AWriter(const std::filesystem::path& url,
                              const QuenmoorSynth::AudioStreamBasicDescription& fileFormat,
                              std::unique_ptr<QuenmoorSynth::ExtendedAudioFile::Backend>& out) {
    QuenmoorSynth::routeFFmpegLog();
    return QuenmoorSynth::FFmpegM4AWriter::create(url, fileFormat, out);
}

extern "C" [[gnu::visibility("default")]] void quenmoorFFmpegErrorText(int32_t status, char* text,
                                                                       size_t size) {
    av_strerror(status, text, size);
}
