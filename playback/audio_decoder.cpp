#include "playback/audio_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <numeric>
#include <string_view>
#include <vector>

#include "library/picture_view.h"
#include "system/unique_fd.h"

namespace {

// Whatever the file holds, these bound what reading its head costs.
constexpr std::int64_t PROBE_BYTES = 1 << 20;
constexpr std::int64_t ANALYZE_MICROSECONDS = 5'000'000;
constexpr unsigned MAX_STREAMS = 64;
constexpr int MAX_CHANNELS = 64;
constexpr int MIN_RATE = 1000;
constexpr int MAX_RATE = 768'000;
// Packets in a row that decode to nothing but errors before the stream is
// taken as broken for good.
constexpr int MAX_ERRORS_IN_A_ROW = 1000;
constexpr int IO_BUFFER_BYTES = 64 * 1024;
// Decoded ahead of a seek's target, so a decoder that needs the frames
// before (an mp3's bit reservoir, Opus's pre-roll) has them.
constexpr double SEEK_PREROLL_SECONDS = 0.2;
// Output frames the resampler runs ahead of a seek's target, so its filter
// holds what it would have held in an unbroken decode.
constexpr std::int64_t RESAMPLER_WARMUP = 2048;

// No block of memory larger than this: a demuxer sizes some by what the file
// claims (an APE tag's item, an ID3 frame), read or not. Sound needs far less.
constexpr std::size_t MAX_ALLOCATION = 64 << 20;

// Once for the process: FFmpeg prints nothing (the player owns the
// terminal), and allocates nothing a damaged file asks for beyond the cap.
void set_up_ffmpeg() {
    static const bool done = [] {
        av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback([](void*, int, const char*, va_list) {});
        av_max_alloc(MAX_ALLOCATION);
        return true;
    }();
    (void)done;
}

struct FormatClose {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct IoFree {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
// Where the bytes come from: the demuxer reads and seeks through this.
class Source {
public:
    virtual ~Source() = default;
    virtual int read(std::uint8_t* buf, int size) = 0;
    virtual std::int64_t seek(std::int64_t offset, int whence) = 0;
};

class FileSource final : public Source {
public:
    explicit FileSource(UniqueFd fd) : fd_(std::move(fd)) {}
    int read(std::uint8_t* buf, int size) override {
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buf, static_cast<std::size_t>(size));
            if (n > 0) return static_cast<int>(n);
            if (n == 0) return AVERROR_EOF;
            if (errno != EINTR) return AVERROR(errno);
        }
    }
    std::int64_t seek(std::int64_t offset, int whence) override {
        if (whence == AVSEEK_SIZE) {
            // Asked again each time: a file that shrinks says so.
            struct stat st {};
            return ::fstat(fd_.get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
        }
        const off_t at = ::lseek(fd_.get(), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
    }

private:
    UniqueFd fd_;
};

// The file as the tag reader is shown it: a picture declared over the
// limit is left out unread, so a 200 MB cover never passes through the
// demuxer (which would read it whole into memory). The audio's own bytes
// are the file's, at the same offsets from the end of the tags on.
class ViewSource final : public Source {
public:
    ViewSource(UniqueFd fd, std::vector<ViewPart> parts) : fd_(std::move(fd)), layout_(std::move(parts)) {}
    int read(std::uint8_t* buf, int size) override {
        if (at_ >= layout_.length()) return AVERROR_EOF;
        const std::size_t part = layout_.part_at(at_);
        const ViewPart& p = layout_.part(part);
        const long long into = at_ - layout_.start(part);
        const auto n = static_cast<std::size_t>(std::min<long long>(size, p.length - into));
        if (p.file_offset < 0) {
            std::memcpy(buf, p.bytes.data() + into, n);
            at_ += static_cast<long long>(n);
            return static_cast<int>(n);
        }
        for (;;) {
            const ssize_t got = ::pread(fd_.get(), buf, n, static_cast<off_t>(p.file_offset + into));
            if (got > 0) {
                at_ += got;
                return static_cast<int>(got);
            }
            if (got == 0) return AVERROR_EOF;  // the file shrank
            if (errno != EINTR) return AVERROR(errno);
        }
    }
    std::int64_t seek(std::int64_t offset, int whence) override {
        long long to = 0;
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE: return layout_.length();
            case SEEK_SET: to = offset; break;
            case SEEK_CUR: to = at_ + offset; break;
            case SEEK_END: to = layout_.length() + offset; break;
            default: return AVERROR(EINVAL);
        }
        if (to < 0) return AVERROR(EINVAL);
        at_ = to;
        return to;
    }

private:
    UniqueFd fd_;
    ViewLayout layout_;
    long long at_ = 0;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    int read(std::uint8_t* buf, int size) override {
        const std::size_t n = std::min(static_cast<std::size_t>(size), bytes_.size() - at_);
        if (n == 0) return AVERROR_EOF;
        std::memcpy(buf, bytes_.data() + at_, n);
        at_ += n;
        return static_cast<int>(n);
    }
    std::int64_t seek(std::int64_t offset, int whence) override {
        const auto size = static_cast<std::int64_t>(bytes_.size());
        std::int64_t to = 0;
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE: return size;
            case SEEK_SET: to = offset; break;
            case SEEK_CUR: to = static_cast<std::int64_t>(at_) + offset; break;
            case SEEK_END: to = size + offset; break;
            default: return AVERROR(EINVAL);
        }
        if (to < 0 || to > size) return AVERROR(EINVAL);
        at_ = static_cast<std::size_t>(to);
        return to;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// What the resampler was built for; a frame that differs rebuilds it.
struct ResamplerInput {
    ResamplerInput() = default;
    ResamplerInput(const ResamplerInput&) = delete;
    ResamplerInput& operator=(const ResamplerInput&) = delete;
    ~ResamplerInput() { av_channel_layout_uninit(&layout); }

    int rate = 0;
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    AVChannelLayout layout{};

    bool matches(const AVFrame& f) const {
        return f.sample_rate == rate && f.format == format && av_channel_layout_compare(&f.ch_layout, &layout) == 0;
    }
};

}  // namespace

struct AudioDecoder::Impl {
    std::unique_ptr<Source> source;
    const std::atomic<bool>* stop = nullptr;
    std::string name;

    // Destroyed in the reverse order: the demuxer before the I/O it reads.
    std::unique_ptr<AVIOContext, IoFree> io;
    std::unique_ptr<AVFormatContext, FormatClose> format;
    std::unique_ptr<AVCodecContext, CodecFree> codec;
    std::unique_ptr<SwrContext, SwrFree> resampler;
    ResamplerInput resampler_input;
    std::unique_ptr<AVPacket, PacketFree> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameFree> frame{av_frame_alloc()};
    int stream = -1;
    AVRational time_base{1, 1};

    // Decoded output not yet handed out, interleaved.
    std::vector<std::int16_t> output;
    std::size_t output_read = 0;  // frames of it handed out

    // The first frame's timestamp in an unbroken decode: sample 0.
    std::int64_t origin_pts = 0;
    bool origin_known = false;
    // Source samples from the start: where the next decoded frame begins.
    std::int64_t source_position = 0;
    // Output frames from the start: where the resampler's next output begins.
    std::int64_t output_position = 0;
    // The output frame decode() gives next.
    std::int64_t handed = 0;
    // After a seek: the source samples and output frames to drop.
    std::int64_t drop_source_before = 0;
    std::int64_t drop_output_before = 0;
    // After a seek: the next frame's timestamp says where it is, and the
    // first fed sample says where the output starts.
    bool resync_source = false;
    bool resync_output = false;
    std::int64_t seek_output_start = 0;  // exact, when the seek could align it
    std::int64_t seek_source_start = 0;

    // The track's length, in the stream's time base, where the container
    // says it exactly (Ogg's last granule, an MP4's edit list); none (-1)
    // elsewhere. Counted in the frames' own rate, which may differ from
    // what the header said (AAC with SBR).
    std::int64_t exact_length = -1;
    // Ogg Vorbis: the demuxer's end trimming takes 128 samples too many,
    // so the end is cut here, at the last granule, instead.
    bool own_end_trim = false;

    bool demuxer_done = false;
    bool finished = false;
    bool broken = false;
    int errors_in_a_row = 0;

    bool stopped() const { return stop && stop->load(std::memory_order_relaxed); }

    static int read_packet(void* opaque, std::uint8_t* buf, int size) {
        auto* self = static_cast<Impl*>(opaque);
        if (self->stopped()) return AVERROR_EXIT;
        return self->source->read(buf, size);
    }
    static std::int64_t seek_packet(void* opaque, std::int64_t offset, int whence) {
        return static_cast<Impl*>(opaque)->source->seek(offset, whence);
    }
    static int interrupted(void* opaque) { return static_cast<Impl*>(opaque)->stopped() ? 1 : 0; }
    // A demuxer that names another file (a playlist, a reference in a
    // movie) is refused: only the one regular file is read.
    static int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
        return AVERROR(EPERM);
    }

    bool open_stream();
    bool fill();
    void take_frame();
    void feed(const std::uint8_t* const* planes, int samples);
    bool rebuild_resampler(const AVFrame& f);
    void drain_resampler();
    void append_output(int frames);
    bool seek(std::int64_t frame);
    void finish() {
        drain_resampler();
        finished = true;
    }
};

bool AudioDecoder::Impl::open_stream() {
    format.reset();
    io.reset();
    codec.reset();
    resampler.reset();
    if (source->seek(0, SEEK_SET) < 0) return false;

    auto* buffer = static_cast<std::uint8_t*>(av_malloc(IO_BUFFER_BYTES));
    if (!buffer) return false;
    AVIOContext* raw_io = avio_alloc_context(buffer, IO_BUFFER_BYTES, 0, this, read_packet, nullptr, seek_packet);
    if (!raw_io) {
        av_free(buffer);
        return false;
    }
    io.reset(raw_io);

    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return false;
    raw->pb = io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->probesize = PROBE_BYTES;
    raw->format_probesize = static_cast<int>(PROBE_BYTES);
    raw->max_analyze_duration = ANALYZE_MICROSECONDS;
    raw->max_streams = MAX_STREAMS;
    raw->io_open = refuse_open;
    raw->interrupt_callback = {interrupted, this};
    // Frees `raw` itself on failure.
    if (avformat_open_input(&raw, name.c_str(), nullptr, nullptr) < 0) return false;
    format.reset(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) return false;

    const AVCodec* decoder = nullptr;
    stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || !decoder) return false;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != stream) format->streams[i]->discard = AVDISCARD_ALL;
    const AVStream* st = format->streams[stream];
    time_base = st->time_base;
    if (time_base.num <= 0 || time_base.den <= 0) return false;

    codec.reset(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), st->codecpar) < 0) return false;
    codec->pkt_timebase = time_base;
    codec->thread_count = 1;
    // The skip-samples stay libavcodec's to apply (AV_CODEC_FLAG2_SKIP_MANUAL unset).
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return false;

    const std::string_view demuxer = format->iformat->name;
    const bool ogg = demuxer == "ogg";
    const bool mp4 = demuxer.starts_with("mov,mp4");
    exact_length = (ogg || mp4) && st->duration > 0 && st->duration != AV_NOPTS_VALUE ? st->duration : -1;
    own_end_trim = ogg && codec->codec_id == AV_CODEC_ID_VORBIS && exact_length > 0;
    return packet && frame;
}

// Decodes until there is output to hand out, or the stream has ended.
bool AudioDecoder::Impl::fill() {
    while (output_read * CHANNELS >= output.size()) {
        output.clear();
        output_read = 0;
        if (finished) return false;
        if (stopped()) {
            broken = true;
            finished = true;
            return false;
        }
        const int got = avcodec_receive_frame(codec.get(), frame.get());
        if (got == 0) {
            take_frame();
            av_frame_unref(frame.get());
            continue;
        }
        if (got == AVERROR_EOF) {
            finish();
            continue;
        }
        if (got != AVERROR(EAGAIN)) {
            // A frame that failed to decode: the next packet may be fine.
            if (++errors_in_a_row > MAX_ERRORS_IN_A_ROW) {
                broken = true;
                finish();
            }
            continue;
        }
        if (demuxer_done) {
            // The decoder wants input after it was told the stream ended.
            finish();
            continue;
        }
        const int read = av_read_frame(format.get(), packet.get());
        if (read < 0) {
            // The end, or a read that failed: what the decoder holds still comes out.
            if (read != AVERROR_EOF) broken = true;
            demuxer_done = true;
            if (avcodec_send_packet(codec.get(), nullptr) < 0) finish();
            continue;
        }
        if (packet->stream_index == stream) {
            if (own_end_trim) {
                std::size_t size = 0;
                std::uint8_t* skip = av_packet_get_side_data(packet.get(), AV_PKT_DATA_SKIP_SAMPLES, &size);
                if (skip && size >= 8) std::memset(skip + 4, 0, 4);  // the samples to drop from the end
            }
            const int sent = avcodec_send_packet(codec.get(), packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN) && ++errors_in_a_row > MAX_ERRORS_IN_A_ROW) {
                broken = true;
                finish();
            }
        }
        av_packet_unref(packet.get());
    }
    return true;
}

void AudioDecoder::Impl::take_frame() {
    const AVFrame& f = *frame;
    if (f.nb_samples <= 0 || f.sample_rate < MIN_RATE || f.sample_rate > MAX_RATE || f.ch_layout.nb_channels <= 0 ||
        f.ch_layout.nb_channels > MAX_CHANNELS) {
        ++errors_in_a_row;
        return;
    }
    errors_in_a_row = 0;
    const std::int64_t pts = f.best_effort_timestamp;
    if (!origin_known) {
        origin_pts = pts == AV_NOPTS_VALUE ? 0 : pts;
        origin_known = true;
        source_position = 0;
    } else if (resync_source && pts != AV_NOPTS_VALUE) {
        source_position = av_rescale_q(pts - origin_pts, time_base, AVRational{1, f.sample_rate});
    }
    resync_source = false;

    if (!resampler || !resampler_input.matches(f)) {
        drain_resampler();
        if (!rebuild_resampler(f)) {
            ++errors_in_a_row;
            return;
        }
    }

    int skip = 0;
    if (drop_source_before > source_position)
        skip = static_cast<int>(std::min<std::int64_t>(f.nb_samples, drop_source_before - source_position));
    int count = f.nb_samples;
    if (exact_length >= 0) {
        const std::int64_t length = av_rescale_q(exact_length, time_base, AVRational{1, f.sample_rate});
        if (source_position + count > length) count = static_cast<int>(std::max<std::int64_t>(length - source_position, 0));
    }
    const std::int64_t first_fed = source_position + skip;
    source_position += f.nb_samples;
    if (skip >= count) return;

    if (resync_output) {
        // Where the seek aligned the output exactly, it begins there;
        // otherwise at the output frame nearest the first sample fed.
        output_position = first_fed == seek_source_start
                              ? seek_output_start
                              : av_rescale_rnd(first_fed, RATE, f.sample_rate, AV_ROUND_NEAR_INF);
        resync_output = false;
    }

    const int channels = f.ch_layout.nb_channels;
    const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(f.format));
    std::array<const std::uint8_t*, MAX_CHANNELS> planes{};
    if (av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f.format))) {
        for (int c = 0; c < channels; ++c) planes[static_cast<std::size_t>(c)] = f.extended_data[c] + skip * bytes;
    } else {
        planes[0] = f.extended_data[0] + static_cast<std::ptrdiff_t>(skip) * bytes * channels;
    }
    feed(planes.data(), count - skip);
}

bool AudioDecoder::Impl::rebuild_resampler(const AVFrame& f) {
    resampler.reset();
    av_channel_layout_uninit(&resampler_input.layout);
    AVChannelLayout in{};
    if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in, f.ch_layout.nb_channels);
    else if (av_channel_layout_copy(&in, &f.ch_layout) < 0)
        return false;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* raw = nullptr;
    const int made = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_S16, RATE, &in,
                                         static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    if (made < 0 || !raw) {
        swr_free(&raw);
        return false;
    }
    resampler.reset(raw);
    if (swr_init(resampler.get()) < 0) {
        resampler.reset();
        return false;
    }
    resampler_input.rate = f.sample_rate;
    resampler_input.format = static_cast<AVSampleFormat>(f.format);
    if (av_channel_layout_copy(&resampler_input.layout, &f.ch_layout) < 0) {
        resampler.reset();
        return false;
    }
    return true;
}

void AudioDecoder::Impl::feed(const std::uint8_t* const* planes, int samples) {
    const int room = swr_get_out_samples(resampler.get(), samples);
    if (room <= 0) return;
    const std::size_t at = output.size();
    output.resize(at + static_cast<std::size_t>(room) * CHANNELS);
    auto* out = reinterpret_cast<std::uint8_t*>(output.data() + at);
    const int made = swr_convert(resampler.get(), &out, room, const_cast<const std::uint8_t**>(planes), samples);
    output.resize(at + static_cast<std::size_t>(std::max(made, 0)) * CHANNELS);
    if (made > 0) append_output(made);
}

// Whatever the resampler still holds: the tail of the stream, or of the
// part before a change of format.
void AudioDecoder::Impl::drain_resampler() {
    if (!resampler) return;
    for (;;) {
        const int room = swr_get_out_samples(resampler.get(), 0);
        if (room <= 0) break;
        const std::size_t at = output.size();
        output.resize(at + static_cast<std::size_t>(room) * CHANNELS);
        auto* out = reinterpret_cast<std::uint8_t*>(output.data() + at);
        const int made = swr_convert(resampler.get(), &out, room, nullptr, 0);
        output.resize(at + static_cast<std::size_t>(std::max(made, 0)) * CHANNELS);
        if (made <= 0) break;
        append_output(made);
    }
    resampler.reset();
}

// The last `frames` frames of `output` are new: drops those before a seek's target.
void AudioDecoder::Impl::append_output(int frames) {
    const std::int64_t start = output_position;
    output_position += frames;
    if (drop_output_before <= start) return;
    const auto drop = static_cast<std::size_t>(std::min<std::int64_t>(frames, drop_output_before - start));
    const std::size_t begin = output.size() - static_cast<std::size_t>(frames) * CHANNELS;
    output.erase(output.begin() + static_cast<std::ptrdiff_t>(begin),
                 output.begin() + static_cast<std::ptrdiff_t>(begin + drop * CHANNELS));
}

bool AudioDecoder::Impl::seek(std::int64_t target) {
    if (!format || !codec) return false;  // a reopen for an earlier seek failed
    target = std::max<std::int64_t>(target, 0);
    // The rate the frames came at, where one has come.
    const int decoded_rate = resampler_input.rate > 0 ? resampler_input.rate : codec->sample_rate;
    const int rate = decoded_rate >= MIN_RATE && decoded_rate <= MAX_RATE ? decoded_rate : RATE;
    // Output frame `out` and source sample `in` are the same moment when
    // both are multiples of these; the resampler starts on such a pair.
    const int common = std::gcd(rate, RATE);
    const std::int64_t out_step = RATE / common;
    const std::int64_t in_step = rate / common;
    std::int64_t out_start = rate == RATE ? target : std::max<std::int64_t>(target - RESAMPLER_WARMUP, 0);
    std::int64_t in_start = 0;
    if (out_step <= 4096) {
        out_start = out_start / out_step * out_step;
        in_start = out_start / out_step * in_step;
    } else {
        in_start = av_rescale(out_start, rate, RATE);
        out_start = -1;  // not aligned: found from the first sample fed
    }
    const std::int64_t preroll =
        std::max<std::int64_t>(format->streams[stream]->codecpar->seek_preroll, std::llround(SEEK_PREROLL_SECONDS * rate));
    const std::int64_t seek_sample = std::max<std::int64_t>(in_start - preroll, 0);
    const std::int64_t ts = origin_pts + av_rescale_q(seek_sample, AVRational{1, rate}, time_base);

    // The start is read again from the first byte, so the demuxer applies
    // the start's skip-samples as it did the first time.
    const bool moved = seek_sample > 0 && (avformat_seek_file(format.get(), stream, INT64_MIN, ts, ts, 0) >= 0 ||
                                           av_seek_frame(format.get(), stream, ts, AVSEEK_FLAG_BACKWARD) >= 0);
    if (!moved) {
        // The start, or no seeking in this stream: read it again from the top.
        const std::int64_t origin = origin_pts;
        if (!open_stream()) {
            finished = true;
            broken = true;
            return false;
        }
        origin_pts = origin;
        resync_source = false;
        source_position = 0;
    } else {
        avcodec_flush_buffers(codec.get());
        resync_source = true;
        source_position = seek_sample;
    }
    resampler.reset();
    output.clear();
    output_read = 0;
    drop_source_before = in_start;
    drop_output_before = target;
    resync_output = true;
    seek_source_start = in_start;
    seek_output_start = out_start >= 0 ? out_start : av_rescale_rnd(in_start, RATE, rate, AV_ROUND_NEAR_INF);
    handed = target;
    demuxer_done = false;
    finished = false;
    broken = false;
    errors_in_a_row = 0;
    return true;
}

AudioDecoder::AudioDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioDecoder::~AudioDecoder() = default;

namespace {

std::unique_ptr<AudioDecoder::Impl> opened(std::unique_ptr<Source> source, std::string name,
                                           const std::atomic<bool>* stop) {
    set_up_ffmpeg();
    auto impl = std::make_unique<AudioDecoder::Impl>();
    impl->source = std::move(source);
    impl->name = std::move(name);
    impl->stop = stop;
    if (!impl->open_stream()) return nullptr;
    // The first frame names sample 0, which a seek is counted from.
    impl->fill();
    if (!impl->origin_known && impl->broken) return nullptr;
    return impl;
}

}  // namespace

std::unique_ptr<AudioDecoder> AudioDecoder::open_file(const std::string& path, const std::atomic<bool>* stop) {
    UniqueFd fd = open_regular_file(path.c_str());
    if (!fd) return nullptr;
    std::unique_ptr<Source> source;
    if (auto parts = view_without_oversized_pictures(fd.get()))
        source = std::make_unique<ViewSource>(std::move(fd), std::move(*parts));
    else
        source = std::make_unique<FileSource>(std::move(fd));
    auto impl = opened(std::move(source), path, stop);
    if (!impl) return nullptr;
    return std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(impl)));
}

std::unique_ptr<AudioDecoder> AudioDecoder::open_memory(std::span<const std::uint8_t> bytes, const std::string& name) {
    auto impl = opened(std::make_unique<MemorySource>(bytes), name, nullptr);
    if (!impl) return nullptr;
    return std::unique_ptr<AudioDecoder>(new AudioDecoder(std::move(impl)));
}

std::size_t AudioDecoder::decode(std::int16_t* samples, std::size_t frames) {
    Impl& d = *impl_;
    std::size_t done = 0;
    while (done < frames && d.fill()) {
        const std::size_t waiting = d.output.size() / CHANNELS - d.output_read;
        const std::size_t n = std::min(frames - done, waiting);
        std::memcpy(samples + done * CHANNELS, d.output.data() + d.output_read * CHANNELS,
                    n * CHANNELS * sizeof(std::int16_t));
        d.output_read += n;
        done += n;
    }
    d.handed += static_cast<std::int64_t>(done);
    return done;
}

bool AudioDecoder::seek_to_frame(std::int64_t frame) { return impl_->seek(frame); }

std::int64_t AudioDecoder::position() const { return impl_->handed; }

bool AudioDecoder::at_end() const {
    return impl_->finished && impl_->output_read * CHANNELS >= impl_->output.size();
}

bool AudioDecoder::failed() const { return impl_->broken; }

std::optional<double> AudioDecoder::duration_seconds() const {
    if (!impl_->format) return std::nullopt;
    const AVFormatContext& f = *impl_->format;
    if (f.duration > 0 && f.duration != AV_NOPTS_VALUE) return static_cast<double>(f.duration) / AV_TIME_BASE;
    const AVStream& s = *f.streams[impl_->stream];
    if (s.duration > 0 && s.duration != AV_NOPTS_VALUE) return static_cast<double>(s.duration) * av_q2d(s.time_base);
    return std::nullopt;
}
