// Zstandard (method 93) through libzstd: the data is one or more frames.
#include <zstd.h>

#include <algorithm>
#include <new>

#include "decoder_parts.h"
#include "inflate_backend.h"

namespace zip_repair::detail {

namespace {

class ZstandardDecoder final : public MethodDecoder {
public:
    ZstandardDecoder() : context_(ZSTD_createDCtx()) {
        if (context_ == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~ZstandardDecoder() override { ZSTD_freeDCtx(context_); }
    ZstandardDecoder(const ZstandardDecoder&) = delete;
    ZstandardDecoder& operator=(const ZstandardDecoder&) = delete;

    DecodeEnd decode(const Entry&, const NextPiece& next, const TakeBytes& take) override {
        return run(next, take, false, nullptr);
    }

    // Decodes from the start of a frame: the frames that follow too, or
    // with one_frame only that one; consumed, if given, counts the input
    // used.
    DecodeEnd run(const NextPiece& next, const TakeBytes& take, bool one_frame,
                  std::uint64_t* consumed) {
        ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
        bool between_frames = false;  // a frame ended with the piece it was in
        return run_steps(output_, DECODED_PIECE, next, take,
                         [&](const unsigned char*& in, std::size_t& in_size, unsigned char*& out,
                             std::size_t& out_size) {
                             // Called without input only once the input is done.
                             if (in_size == 0 && between_frames) {
                                 return Step::stream_end;
                             }
                             ZSTD_inBuffer input{in, in_size, 0};
                             ZSTD_outBuffer output{out, out_size, 0};
                             const std::size_t status =
                                 ZSTD_decompressStream(context_, &output, &input);
                             in += input.pos;
                             in_size -= input.pos;
                             out += output.pos;
                             out_size -= output.pos;
                             if (consumed) {
                                 *consumed += input.pos;
                             }
                             if (ZSTD_isError(status)) {
                                 return Step::invalid;
                             }
                             // A frame ends; another may follow, in the same
                             // piece or the next, as a writer of several
                             // frames puts them.
                             if (status == 0 && one_frame) {
                                 return Step::stream_end;
                             }
                             between_frames = status == 0 && in_size == 0;
                             return Step::going;
                         });
    }

private:
    ZSTD_DCtx* context_;
    unsigned char output_[DECODED_PIECE];
};

// A frame opens with its magic number, a skippable frame with one of 16
// others and its size (RFC 8878, 3.1).
constexpr std::uint32_t FRAME_MAGIC = 0xFD2FB528;
constexpr std::uint32_t SKIPPABLE_MAGIC = 0x184D2A50;
constexpr std::uint32_t SKIPPABLE_MASK = 0xFFFFFFF0;
// The frame header descriptor's bit saying a checksum of the content ends
// the frame.
constexpr unsigned char CHECKSUM_FLAG = 0x04;
// The longest frame header: magic, descriptor, window, dictionary ID and
// content size.
constexpr std::size_t LONGEST_FRAME_HEADER = 18;

std::uint32_t u32_at(const ByteSource& source, std::uint64_t at) {
    unsigned char bytes[4] = {};
    source.read(at, reinterpret_cast<char*>(bytes), 4);
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The next place at or after from where a frame's magic number or a
// skippable frame's is; size where there is none.
std::uint64_t next_frame(const ByteSource& source, std::uint64_t size, std::uint64_t from) {
    Window window(source);
    for (std::uint64_t at = from; at + 4 <= size; ++at) {
        const std::string_view bytes = window.view(at, 4);
        const std::uint32_t value =
            static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8 |
            static_cast<unsigned char>(bytes[2]) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3])) << 24;
        if (value == FRAME_MAGIC || (value & SKIPPABLE_MASK) == SKIPPABLE_MAGIC) {
            return at;
        }
    }
    return size;
}

// The frame at start as a unit, decoding at most room bytes.
StreamUnit frame_unit(ZstandardDecoder& decoder, const ByteSource& source, std::uint64_t size,
                      std::uint64_t start, std::uint64_t room, bool& past_room) {
    StreamUnit unit;
    unit.start = start;
    unsigned char header[LONGEST_FRAME_HEADER] = {};
    const std::size_t have =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof header, size - start));
    source.read(start, reinterpret_cast<char*>(header), have);
    const unsigned long long content = ZSTD_getFrameContentSize(header, have);
    if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != ZSTD_CONTENTSIZE_ERROR) {
        unit.full_length = content;
    }
    ChunkReader reader(source, start, size - start);
    std::uint64_t consumed = 0;
    const DecodeEnd end = decoder.run(
        [&] { return reader.next(); },
        [&](Bytes bytes) {
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room - unit.length));
            unit.crc32 = crc32_update(unit.crc32, bytes.data(), count);
            unit.length += count;
            return count == bytes.size();
        },
        true, &consumed);
    past_room = end == DecodeEnd::stopped;
    unit.end = start + consumed;
    unit.whole = end == DecodeEnd::stream_end;
    unit.checked = unit.whole && have > 4 && (header[4] & CHECKSUM_FLAG) != 0;
    unit.cut = end == DecodeEnd::input_ended;
    return unit;
}

}  // namespace

StreamUnits find_zstandard_units(const ByteSource& source, std::uint64_t size, std::uint64_t room) {
    StreamUnits found;
    const auto decoder = std::make_unique<ZstandardDecoder>();
    bool past_room = false;
    bool searching = false;  // for a frame past damage
    bool at_start = true;    // nothing but skippable frames before
    bool direct = true;
    std::uint64_t at = 0;
    while (at + 4 <= size && !past_room) {
        const std::uint32_t magic = u32_at(source, at);
        if ((magic & SKIPPABLE_MASK) == SKIPPABLE_MAGIC && size - at >= 8) {
            const std::uint64_t skipped = 8 + std::uint64_t{u32_at(source, at + 4)};
            if (skipped <= size - at) {
                at += skipped;
                found.ends_whole = !searching && at == size;
                continue;
            }
        }
        if (magic != FRAME_MAGIC) {
            at = next_frame(source, size, at + 1);
            searching = true;
            at_start = false;
            direct = false;
            found.ends_whole = false;
            continue;
        }
        StreamUnit unit = frame_unit(*decoder, source, size, at, room, past_room);
        if (searching && !unit.whole && !unit.cut) {
            direct = false;  // no frame after all, or a damaged one
            at = next_frame(source, size, at + 1);
            continue;
        }
        if (at_start) {
            unit.placed_at = 0;
        }
        at_start = false;
        unit.direct = direct;
        direct = true;
        room -= unit.length;
        found.units.push_back(unit);
        found.ends_whole = unit.whole && unit.end == size;
        if (unit.cut) {
            break;
        }
        searching = !unit.whole;
        at = unit.whole ? unit.end : next_frame(source, size, at + 1);
    }
    return found;
}

void decode_zstandard_unit(const ByteSource& source, std::uint64_t size, std::uint64_t start,
                           const TakeBytes& take) {
    ZstandardDecoder decoder;
    ChunkReader reader(source, start, size - start);
    decoder.run([&] { return reader.next(); }, take, true, nullptr);
}

std::unique_ptr<MethodDecoder> make_zstandard_decoder() {
    return std::make_unique<ZstandardDecoder>();
}

}  // namespace zip_repair::detail
