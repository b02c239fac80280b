// LZMA (method 14) and XZ (method 95) through liblzma.
#include <lzma.h>

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "decoder_parts.h"

namespace zip_repair::detail {

namespace {

// One liblzma stream, fed by run_steps; the decoder is set up per entry.
class LzmaStream {
public:
    LzmaStream() = default;
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;
    ~LzmaStream() { lzma_end(&stream_); }

    lzma_stream& get() { return stream_; }

    DecodeEnd run(unsigned char* buffer, const NextPiece& next, const TakeBytes& take) {
        return run_steps(buffer, DECODED_PIECE, next, take,
                         [this](const unsigned char*& in, std::size_t& in_size, unsigned char*& out,
                                std::size_t& out_size) {
                             stream_.next_in = in;
                             stream_.avail_in = in_size;
                             stream_.next_out = out;
                             stream_.avail_out = out_size;
                             const lzma_ret status = lzma_code(&stream_, LZMA_RUN);
                             in = stream_.next_in;
                             in_size = stream_.avail_in;
                             out = stream_.next_out;
                             out_size = stream_.avail_out;
                             switch (status) {
                                 case LZMA_OK:
                                 case LZMA_BUF_ERROR:  // no progress: it needs more input
                                     return Step::going;
                                 case LZMA_STREAM_END:
                                     return Step::stream_end;
                                 case LZMA_MEM_ERROR:
                                     throw std::bad_alloc();
                                 default:
                                     return Step::invalid;
                             }
                         });
    }

private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

// The data is a whole .xz stream, with its own checks.
class XzDecoder final : public MethodDecoder {
public:
    DecodeEnd decode(const Entry&, const NextPiece& next, const TakeBytes& take) override {
        const lzma_ret status = lzma_stream_decoder(&stream_.get(), UINT64_MAX, 0);
        if (status == LZMA_MEM_ERROR) {
            throw std::bad_alloc();
        }
        if (status != LZMA_OK) {
            return DecodeEnd::invalid;
        }
        return stream_.run(output_, next, take);
    }

private:
    LzmaStream stream_;
    unsigned char output_[DECODED_PIECE];
};

// ZIP's LZMA (APPNOTE 5.8): a 2-byte version, a 2-byte length of the
// properties (5), the properties (the lc/lp/pb byte and a 32-bit dictionary
// size), then raw LZMA data, ending at the recorded size or, under general
// purpose bit 1, at an end-of-stream marker.
class LzmaDecoder final : public MethodDecoder {
public:
    DecodeEnd decode(const Entry& entry, const NextPiece& next, const TakeBytes& take) override {
        // The header may straddle pieces; what follows it is given on.
        std::array<unsigned char, HEADER_SIZE> header{};
        std::size_t have = 0;
        Bytes rest;
        while (have < HEADER_SIZE) {
            rest = next();
            if (rest.empty()) {
                return DecodeEnd::input_ended;
            }
            const std::size_t count = std::min(rest.size(), HEADER_SIZE - have);
            std::copy_n(rest.begin(), count, header.begin() + have);
            have += count;
            rest = rest.subspan(count);
        }
        lzma_options_lzma options{};
        if (!read_properties(header, entry, options)) {
            return DecodeEnd::invalid;
        }
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options},
                                       {LZMA_VLI_UNKNOWN, nullptr}};
        const lzma_ret status = lzma_raw_decoder(&stream_.get(), filters);
        if (status == LZMA_MEM_ERROR) {
            throw std::bad_alloc();
        }
        if (status != LZMA_OK) {
            return DecodeEnd::invalid;
        }
        bool rest_given = rest.empty();
        return stream_.run(
            output_, [&] { return std::exchange(rest_given, true) ? next() : rest; }, take);
    }

private:
    static constexpr std::size_t HEADER_SIZE = 4 + 5;  // version, properties size, properties

    static bool read_properties(const std::array<unsigned char, HEADER_SIZE>& header,
                                const Entry& entry, lzma_options_lzma& options) {
        const unsigned properties_size = header[2] | header[3] << 8;
        unsigned lclppb = header[4];
        if (properties_size != 5 || lclppb >= 9 * 5 * 5) {
            return false;
        }
        options.lc = lclppb % 9;
        lclppb /= 9;
        options.lp = lclppb % 5;
        options.pb = lclppb / 5;
        if (options.lc + options.lp > LZMA_LCLP_MAX) {
            return false;
        }
        const std::uint32_t dictionary = header[5] | header[6] << 8 | header[7] << 16 |
                                         static_cast<std::uint32_t>(header[8]) << 24;
        // No match reaches further back than the data is long, so a
        // dictionary larger than that (up to 4 GiB recorded) would be
        // memory taken for nothing.
        options.dict_size = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
            entry.uncompressed_size, LZMA_DICT_SIZE_MIN,
            dictionary < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : dictionary));
        // With the marker the data ends at it, whatever the recorded size
        // says, so a wrong size shows as one; without it, at the size.
        const std::uint64_t size =
            (entry.flags & LZMA_END_MARKER_FLAG) != 0 ? UINT64_MAX : entry.uncompressed_size;
        options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        options.ext_size_low = static_cast<std::uint32_t>(size);
        options.ext_size_high = static_cast<std::uint32_t>(size >> 32);
        return true;
    }

    LzmaStream stream_;
    unsigned char output_[DECODED_PIECE];
};

}  // namespace

std::unique_ptr<MethodDecoder> make_lzma_decoder() { return std::make_unique<LzmaDecoder>(); }
std::unique_ptr<MethodDecoder> make_xz_decoder() { return std::make_unique<XzDecoder>(); }

}  // namespace zip_repair::detail
