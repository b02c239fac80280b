// LZMA (method 14) and XZ (method 95) through liblzma.
#include <lzma.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "decoder_parts.h"
#include "inflate_backend.h"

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

// An XZ stream (the .xz format, 2.1): a 12-byte header naming the kind of
// check every block ends with, blocks 4-byte aligned from the stream's
// start, each opened by a header whose first byte gives its size and whose
// last four its CRC-32, then the index (opened by a 0 byte) recording each
// block's place and sizes, then a 12-byte footer giving the index's size.
constexpr std::uint64_t XZ_HEADER_SIZE = LZMA_STREAM_HEADER_SIZE;
// An index record takes a few bytes a block: a longer index, read whole,
// is taken for none rather than held in memory.
constexpr std::uint64_t LONGEST_INDEX = std::uint64_t{4} << 20;

struct BlockRun {
    bool header = false;  // a block header, its CRC-32 holding, is there
    DecodeEnd end = DecodeEnd::invalid;
    std::uint64_t consumed = 0;  // its header included
    std::uint64_t length = 0;
    std::uint32_t crc32 = 0;
    std::optional<std::uint64_t> recorded_length;  // where the header gives it
};

// Decodes the block whose header is at start, with the stream's check: at
// most limit bytes of it, to take.
BlockRun decode_block(const ByteSource& source, std::uint64_t size, std::uint64_t start,
                      lzma_check check, std::uint64_t limit, const TakeBytes& take) {
    BlockRun run;
    std::uint8_t first = 0;
    if (start >= size) {
        return run;
    }
    source.read(start, reinterpret_cast<char*>(&first), 1);
    const std::uint32_t header_size = lzma_block_header_size_decode(first);
    if (first == 0 || header_size > size - start) {
        return run;
    }
    std::array<std::uint8_t, LZMA_BLOCK_HEADER_SIZE_MAX> header{};
    source.read(start, reinterpret_cast<char*>(header.data()), header_size);
    std::array<lzma_filter, LZMA_FILTERS_MAX + 1> filters{};
    lzma_block block{};
    block.version = 1;
    block.check = check;
    block.header_size = header_size;
    block.filters = filters.data();
    if (lzma_block_header_decode(&block, nullptr, header.data()) != LZMA_OK) {
        return run;
    }
    run.header = true;
    if (block.uncompressed_size != LZMA_VLI_UNKNOWN) {
        run.recorded_length = block.uncompressed_size;
    }
    LzmaStream stream;
    const lzma_ret status = lzma_block_decoder(&stream.get(), &block);
    for (std::size_t k = 0; filters[k].id != LZMA_VLI_UNKNOWN; ++k) {
        std::free(filters[k].options);  // the decoder holds copies
    }
    if (status == LZMA_MEM_ERROR) {
        throw std::bad_alloc();
    }
    if (status != LZMA_OK) {
        return run;
    }
    ChunkReader reader(source, start + header_size, size - start - header_size);
    const auto output = std::make_unique<unsigned char[]>(DECODED_PIECE);
    run.end = stream.run(
        output.get(), [&] { return reader.next(); },
        [&](Bytes bytes) {
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), limit - run.length));
            run.crc32 = crc32_update(run.crc32, bytes.data(), count);
            run.length += count;
            return take(bytes.first(count)) && count == bytes.size();
        });
    run.consumed = header_size + stream.get().total_in;
    return run;
}

// The kind of check the stream's header names, or its footer's where the
// header is damaged; CRC-64, the usual one, where both are.
lzma_check stream_check(const ByteSource& source, std::uint64_t size, bool& header_whole) {
    std::array<std::uint8_t, XZ_HEADER_SIZE> bytes{};
    lzma_stream_flags flags{};
    header_whole = false;
    if (size >= XZ_HEADER_SIZE) {
        source.read(0, reinterpret_cast<char*>(bytes.data()), bytes.size());
        if (lzma_stream_header_decode(&flags, bytes.data()) == LZMA_OK) {
            header_whole = true;
            return flags.check;
        }
    }
    if (size >= 2 * XZ_HEADER_SIZE) {
        source.read(size - XZ_HEADER_SIZE, reinterpret_cast<char*>(bytes.data()), bytes.size());
        if (lzma_stream_footer_decode(&flags, bytes.data()) == LZMA_OK) {
            return flags.check;
        }
    }
    return LZMA_CHECK_CRC64;
}

// The index the footer at the data's end points to, where both are whole.
lzma_index* read_index(const ByteSource& source, std::uint64_t size) {
    if (size < 2 * XZ_HEADER_SIZE) {
        return nullptr;
    }
    std::array<std::uint8_t, XZ_HEADER_SIZE> footer{};
    source.read(size - XZ_HEADER_SIZE, reinterpret_cast<char*>(footer.data()), footer.size());
    lzma_stream_flags flags{};
    if (lzma_stream_footer_decode(&flags, footer.data()) != LZMA_OK ||
        flags.backward_size > size - 2 * XZ_HEADER_SIZE ||
        flags.backward_size > LONGEST_INDEX) {
        return nullptr;
    }
    std::string bytes(static_cast<std::size_t>(flags.backward_size), '\0');
    source.read(size - XZ_HEADER_SIZE - flags.backward_size, bytes.data(), bytes.size());
    lzma_index* index = nullptr;
    std::uint64_t memory = UINT64_MAX;
    std::size_t position = 0;
    if (lzma_index_buffer_decode(&index, &memory, nullptr,
                                 reinterpret_cast<const std::uint8_t*>(bytes.data()), &position,
                                 bytes.size()) != LZMA_OK) {
        return nullptr;
    }
    return index;
}

// A unit of the block at start, decoding at most room bytes.
StreamUnit block_unit(const ByteSource& source, std::uint64_t size, std::uint64_t start,
                      lzma_check check, std::uint64_t room, bool& past_room, BlockRun& run) {
    run = decode_block(source, size, start, check, room, [](Bytes) { return true; });
    past_room = run.end == DecodeEnd::stopped;
    StreamUnit unit;
    unit.start = start;
    unit.end = start + run.consumed;
    unit.length = run.length;
    unit.crc32 = run.crc32;
    unit.whole = run.end == DecodeEnd::stream_end;
    unit.checked = unit.whole && check != LZMA_CHECK_NONE;
    unit.cut = run.end == DecodeEnd::input_ended;
    unit.full_length = run.recorded_length;
    return unit;
}

// The next place at or after from, 4-byte aligned, where a block header
// whose CRC-32 holds starts; size where there is none.
std::uint64_t next_block_header(const ByteSource& source, std::uint64_t size, std::uint64_t from) {
    Window window(source);
    std::array<std::uint8_t, LZMA_BLOCK_HEADER_SIZE_MAX> header{};
    for (std::uint64_t at = (from + 3) / 4 * 4; at + 8 <= size; at += 4) {
        const std::string_view two = window.view(at, 2);
        const auto first = static_cast<std::uint8_t>(two[0]);
        // The header's flags: reserved bits 2 to 5 are zero.
        if (first == 0 || (static_cast<std::uint8_t>(two[1]) & 0x3C) != 0) {
            continue;
        }
        const std::uint32_t header_size = lzma_block_header_size_decode(first);
        if (header_size > size - at) {
            continue;
        }
        const std::string_view bytes = window.view(at, header_size);
        std::copy(bytes.begin(), bytes.end(), header.begin());
        std::uint32_t stored = 0;
        for (int k = 3; k >= 0; --k) {
            stored = stored << 8 | header[header_size - 4 + static_cast<std::size_t>(k)];
        }
        if (lzma_crc32(header.data(), header_size - 4, 0) == stored) {
            return at;
        }
    }
    return size;
}

}  // namespace

StreamUnits find_xz_units(const ByteSource& source, std::uint64_t size, std::uint64_t room) {
    StreamUnits found;
    bool header_whole = false;
    const lzma_check check = stream_check(source, size, header_whole);
    bool past_room = false;
    BlockRun run;
    // With the index whole, every block's place and size are known.
    lzma_index* index = read_index(source, size);
    if (index && lzma_index_stream_size(index) != size) {
        lzma_index_end(index, nullptr);  // the last of several streams
        index = nullptr;
    }
    if (index) {
        lzma_index_iter iter;
        lzma_index_iter_init(&iter, index);
        while (!past_room && !lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
            StreamUnit unit = block_unit(source, size, iter.block.compressed_stream_offset, check,
                                         room, past_room, run);
            unit.placed_at = iter.block.uncompressed_stream_offset;
            unit.full_length = iter.block.uncompressed_size;
            if (unit.length != iter.block.uncompressed_size) {
                unit.whole = unit.checked = false;
            }
            room -= unit.length;
            found.units.push_back(unit);
        }
        lzma_index_end(index, nullptr);
        found.ends_whole = !past_room;
        return found;
    }
    // Else block after block from the first, and past one that fails, the
    // next header found by its CRC-32 whose block decodes.
    std::uint64_t at = header_whole ? XZ_HEADER_SIZE : next_block_header(source, size, 0);
    bool searching = !header_whole;
    bool direct = header_whole;
    while (at < size && !past_room) {
        std::uint8_t first = 0;
        source.read(at, reinterpret_cast<char*>(&first), 1);
        if (first == 0 && !searching) {
            found.ends_whole = true;  // the index follows the last block
            break;
        }
        StreamUnit unit = block_unit(source, size, at, check, room, past_room, run);
        if ((searching || !run.header) && !unit.whole && !unit.cut) {
            // No block after all, a damaged one, or one whose header is
            // damaged: whatever it held lies between two units.
            direct = false;
            searching = true;
            at = next_block_header(source, size, at + 4);
            continue;
        }
        if (found.units.empty() && at == XZ_HEADER_SIZE) {
            unit.placed_at = 0;
        }
        unit.direct = direct;
        room -= unit.length;
        found.units.push_back(unit);
        if (unit.cut) {
            break;
        }
        searching = !unit.whole;
        direct = true;
        at = unit.whole ? unit.end : next_block_header(source, size, at + 4);
    }
    return found;
}

void decode_xz_unit(const ByteSource& source, std::uint64_t size, std::uint64_t start,
                    const TakeBytes& take) {
    bool header_whole = false;
    decode_block(source, size, start, stream_check(source, size, header_whole), UINT64_MAX, take);
}

std::unique_ptr<MethodDecoder> make_lzma_decoder() { return std::make_unique<LzmaDecoder>(); }
std::unique_ptr<MethodDecoder> make_xz_decoder() { return std::make_unique<XzDecoder>(); }

}  // namespace zip_repair::detail
