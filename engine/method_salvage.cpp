#include "method_salvage.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decoder_parts.h"
#include "inflate_backend.h"
#include "method_decoders.h"
#include "salvage_crc.h"
#include "stream_units.h"

namespace zip_repair::detail {

namespace {

// A BZip2 stream is "BZh" and a block size digit, then blocks, each opened
// by a 48-bit magic (the digits of pi) and its CRC-32, then the end magic
// (those of the square root of pi) and the CRC of the whole stream. Bits go
// most significant first and blocks are not byte-aligned, so each magic is
// looked for at every bit offset. A block decodes on its own: the blocks
// found are each made into a stream of their own, which libbz2 checks
// against the block's CRC-32.
constexpr std::uint64_t BLOCK_MAGIC = 0x314159265359;
constexpr std::uint64_t END_MAGIC = 0x177245385090;
constexpr std::uint64_t MAGIC_MASK = (std::uint64_t{1} << 48) - 1;
constexpr int MAGIC_BITS = 48;
constexpr int BLOCK_CRC_BITS = 32;
// No block of 900,000 symbols codes longer than 20 bits each; a span longer
// than this between two magics is no block.
constexpr std::uint64_t LONGEST_BLOCK_BITS = 8 * (std::uint64_t{3} << 20);

// The entry's data that the source holds.
std::uint64_t available(const ByteSource& source, const Entry& entry) {
    return std::min(entry.compressed_size, source.size() - entry.data_offset);
}

// Where each block magic begins, in bits from the data's start, and where
// the end magic does (or the data's end, in bits, when there is none).
struct BlockMagics {
    std::vector<std::uint64_t> blocks;
    std::uint64_t end = 0;
    bool end_found = false;
};

BlockMagics find_magics(const ByteSource& source, const Entry& entry, std::uint64_t size) {
    BlockMagics found;
    found.end = size * 8;
    ChunkReader reader(source, entry.data_offset, size);
    std::uint64_t window = 0;
    std::uint64_t bit = 0;
    for (Bytes piece = reader.next(); !piece.empty() && !found.end_found; piece = reader.next()) {
        for (const unsigned char byte : piece) {
            for (int k = 7; k >= 0; --k) {
                window = (window << 1 | ((byte >> k) & 1u)) & MAGIC_MASK;
                ++bit;
                if (bit < MAGIC_BITS) {
                    continue;
                }
                if (window == BLOCK_MAGIC) {
                    found.blocks.push_back(bit - MAGIC_BITS);
                } else if (window == END_MAGIC) {
                    found.end = bit - MAGIC_BITS;
                    found.end_found = true;
                    break;
                }
            }
            if (found.end_found) {
                break;
            }
        }
    }
    return found;
}

// Bits written most significant first.
class BitString {
public:
    void put(std::uint64_t value, int count) {
        for (int k = count - 1; k >= 0; --k) {
            put_bit((value >> k) & 1u);
        }
    }
    void put_bit(unsigned bit) {
        if (count_ % 8 == 0) {
            bytes_.push_back(0);
        }
        bytes_.back() = static_cast<unsigned char>(bytes_.back() | bit << (7 - count_ % 8));
        ++count_;
    }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
    std::uint64_t count_ = 0;
};

// The block of bits [start, end) of the data as a stream of its own:
// header, the block, the end magic and, as the stream's CRC, the block's
// own (the CRC of a one-block stream is its block's).
std::vector<unsigned char> block_stream(const ByteSource& source, const Entry& entry,
                                        std::uint64_t start, std::uint64_t end) {
    const std::uint64_t first_byte = start / 8;
    const std::uint64_t last_byte = (end + 7) / 8;
    std::vector<unsigned char> span(static_cast<std::size_t>(last_byte - first_byte));
    source.read(entry.data_offset + first_byte, reinterpret_cast<char*>(span.data()), span.size());
    const auto bit_at = [&](std::uint64_t bit) {
        const std::uint64_t at = bit - first_byte * 8;
        return (span[static_cast<std::size_t>(at / 8)] >> (7 - at % 8)) & 1u;
    };
    BitString out;
    out.put('B', 8);
    out.put('Z', 8);
    out.put('h', 8);
    out.put('9', 8);  // the largest blocks: any block fits
    std::uint32_t crc = 0;
    for (std::uint64_t bit = start; bit < end; ++bit) {
        const unsigned value = bit_at(bit);
        if (bit >= start + MAGIC_BITS && bit < start + MAGIC_BITS + BLOCK_CRC_BITS) {
            crc = crc << 1 | value;
        }
        out.put_bit(value);
    }
    out.put(END_MAGIC, MAGIC_BITS);
    out.put(crc, BLOCK_CRC_BITS);
    return out.bytes();
}

// Decodes a whole in-memory stream with decoder; what it gives goes to take.
DecodeEnd decode_bytes(MethodDecoder& decoder, const Entry& entry,
                       const std::vector<unsigned char>& stream, const TakeBytes& take) {
    bool given = false;
    return decoder.decode(
        entry,
        [&] { return std::exchange(given, true) ? Bytes{} : Bytes(stream.data(), stream.size()); },
        take);
}

// The running CRC-32 and count of the planned bytes.
struct Tally {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;

    void add(std::uint32_t piece_crc, std::uint64_t length) {
        crc = crc32_join(crc, piece_crc, length);
        size += length;
    }
};

std::uint32_t crc_of_zeros(std::uint64_t length) {
    static const unsigned char zeros[64 * 1024] = {};
    std::uint32_t crc = 0;
    for (std::uint64_t left = length; left > 0;) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof zeros));
        crc = crc32_update(crc, zeros, count);
        left -= count;
    }
    return crc;
}

// Lost bytes, as zeros, at the plan's end.
void add_zeros(SalvagePlan& plan, Tally& tally, std::uint64_t zeros) {
    SalvagePiece piece;
    piece.kind = SalvagePiece::Kind::zeros;
    piece.output_offset = tally.size;
    piece.length = zeros;
    plan.pieces.push_back(piece);
    tally.add(crc_of_zeros(zeros), zeros);
    plan.bytes_lost += zeros;
}

// A decoded piece, whose bytes give crc, at the plan's end.
void add_decoded(SalvagePlan& plan, Tally& tally, SalvagePiece piece, bool recovered,
                 std::uint32_t crc) {
    piece.output_offset = tally.size;
    piece.decoded_as = recovered ? ByteKind::recovered : ByteKind::unverified;
    (recovered ? plan.bytes_recovered : plan.bytes_unverified) += piece.length;
    if (recovered) {
        plan.recovered_ranges.push_back({tally.size, tally.size + piece.length});
    }
    plan.pieces.push_back(piece);
    tally.add(crc, piece.length);
}

SalvagePiece decoded_piece(std::uint64_t from_bit, std::uint64_t to_bit, std::uint64_t length) {
    SalvagePiece piece;
    piece.kind = SalvagePiece::Kind::decoded;
    piece.input_bit = from_bit;
    piece.input_end_bit = to_bit;
    piece.length = length;
    return piece;
}

SalvagePlan plan_bzip2(const ByteSource& source, const Entry& entry, std::uint64_t size,
                       MethodDecoder& decoder) {
    const BlockMagics magics = find_magics(source, entry, size);
    // Each block: decoded (its length) or lost (its bits, to share the gap by).
    struct Block {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        bool decoded = false;
        std::uint64_t length = 0;
        std::uint32_t crc = 0;
    };
    std::vector<Block> blocks;
    // Nothing beyond the recorded size is decoded: a block that would go
    // past it ends the salvage, so a hostile header's blocks of a few bytes
    // that each decode to megabytes cost no more than the size says.
    std::uint64_t room = entry.uncompressed_size;
    bool past_room = false;
    for (std::size_t k = 0; k < magics.blocks.size() && !past_room; ++k) {
        Block block;
        block.start = magics.blocks[k];
        block.end = k + 1 < magics.blocks.size() ? magics.blocks[k + 1] : magics.end;
        if (block.end - block.start <= LONGEST_BLOCK_BITS) {
            const DecodeEnd end =
                decode_bytes(decoder, entry, block_stream(source, entry, block.start, block.end),
                             [&](Bytes bytes) {
                                 block.crc = crc32_update(block.crc, bytes.data(), bytes.size());
                                 block.length += bytes.size();
                                 return block.length <= room;
                             });
            past_room = end == DecodeEnd::stopped;
            block.decoded = end == DecodeEnd::stream_end;
            room -= block.decoded ? block.length : 0;
        }
        blocks.push_back(block);
    }
    // Lost blocks after the last decoded one give nothing: the data ends
    // with what was read, as a cut-off entry's does.
    while (!blocks.empty() && !blocks.back().decoded) {
        blocks.pop_back();
    }
    std::uint64_t decoded = 0;
    std::uint64_t decoded_bits = 0;
    std::uint64_t lost_bits = 0;
    for (const Block& block : blocks) {
        if (block.decoded) {
            decoded += block.length;
            decoded_bits += block.end - block.start;
        } else {
            lost_bits += block.end - block.start;
        }
    }
    // The gaps: what the recorded size leaves when the stream ends whole
    // after the last block read, else the blocks read's bytes per bit.
    std::uint64_t gap = 0;
    bool tail_pinned = false;  // the blocks after the last gap end at the recorded size
    if (lost_bits > 0) {
        if (magics.end_found && !magics.blocks.empty() && blocks.size() == magics.blocks.size()) {
            gap = entry.uncompressed_size > decoded ? entry.uncompressed_size - decoded : 0;
            tail_pinned = decoded + gap == entry.uncompressed_size;
        } else if (decoded_bits > 0) {
            gap = std::min(static_cast<std::uint64_t>(static_cast<long double>(decoded) *
                                                      lost_bits / decoded_bits),
                           room);
        }
    }
    // A block's bytes are right (its CRC-32 says so); they count recovered
    // where their offset is pinned too: before the first gap, and after the
    // last one where the recorded size places them.
    std::size_t first_lost = blocks.size();
    std::size_t last_lost = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        if (!blocks[k].decoded) {
            first_lost = std::min(first_lost, k);
            last_lost = k;
        }
    }
    SalvagePlan plan;
    plan.rewritten = true;
    Tally tally;
    std::uint64_t lost_so_far = 0;
    std::uint64_t zeros_so_far = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const Block& block = blocks[k];
        if (block.decoded) {
            const bool pinned = k < first_lost || (tail_pinned && k > last_lost);
            add_decoded(plan, tally, decoded_piece(block.start, block.end, block.length), pinned,
                        block.crc);
            continue;
        }
        lost_so_far += block.end - block.start;
        const auto zeros =
            static_cast<std::uint64_t>(static_cast<long double>(gap) * lost_so_far / lost_bits) -
            zeros_so_far;
        zeros_so_far += zeros;
        if (zeros > 0) {
            add_zeros(plan, tally, zeros);
        }
    }
    plan.crc32 = tally.crc;
    plan.size = tally.size;
    return plan;
}

// What decodes before the decoder fails, at most the recorded size.
SalvagePlan plan_prefix(const ByteSource& source, const Entry& entry, std::uint64_t size,
                        MethodDecoder& decoder) {
    ChunkReader reader(source, entry.data_offset, size);
    std::uint32_t crc = 0;
    std::uint64_t produced = 0;
    const DecodeEnd end = decoder.decode(
        entry, [&] { return reader.next(); },
        [&](Bytes bytes) {
            const std::size_t count = static_cast<std::size_t>(
                std::min<std::uint64_t>(bytes.size(), entry.uncompressed_size - produced));
            crc = crc32_update(crc, bytes.data(), count);
            produced += count;
            return produced < entry.uncompressed_size;
        });
    SalvagePlan plan;
    plan.rewritten = true;
    // Only where the data was cut off does the damage lie after every byte
    // decoded; otherwise nothing says where in them it begins.
    const bool located = end == DecodeEnd::input_ended;
    if (produced > 0) {
        SalvagePiece piece = decoded_piece(0, size * 8, produced);
        piece.decoded_as = located ? ByteKind::recovered : ByteKind::unverified;
        plan.pieces.push_back(piece);
        if (located) {
            plan.recovered_ranges.push_back({0, produced});
        }
    }
    plan.crc32 = crc;
    plan.size = produced;
    (located ? plan.bytes_recovered : plan.bytes_unverified) = produced;
    return plan;
}

// The plan for XZ and Zstandard data from its units. A unit's place in the
// output is pinned where the stream's records give it (the XZ index, the
// stream's start), where the unit before it is pinned and its length known
// (it decoded whole, or a record gives it), and, where the stream ends
// whole, backwards from the recorded size; elsewhere the gap before it is
// estimated from the bytes per input byte of the units that decoded. A
// unit's bytes count recovered where it is pinned and a check the stream
// carries held (or, the last one cut off, where the data ends); else
// unverified. Between units, zeros, lost.
SalvagePlan plan_units(const StreamUnits& found, const Entry& entry) {
    const std::vector<StreamUnit>& units = found.units;
    const std::size_t count = units.size();
    const auto span_of = [](const StreamUnit& unit) {
        return unit.whole ? std::optional<std::uint64_t>(unit.length) : unit.full_length;
    };
    std::vector<std::optional<std::uint64_t>> place(count);
    for (std::size_t k = 0; k < count; ++k) {
        place[k] = units[k].placed_at;
        if (!place[k] && k > 0 && units[k].direct && place[k - 1] && span_of(units[k - 1])) {
            place[k] = *place[k - 1] + *span_of(units[k - 1]);
        }
    }
    if (found.ends_whole) {
        std::uint64_t end = entry.uncompressed_size;
        for (std::size_t k = count; k-- > 0;) {
            const std::optional<std::uint64_t> span = span_of(units[k]);
            if (!span || *span > end || (place[k] && *place[k] != end - *span)) {
                break;
            }
            place[k] = end - *span;
            end = *place[k];
            if (!units[k].direct) {
                break;
            }
        }
    }
    std::uint64_t decoded = 0;
    std::uint64_t decoded_input = 0;
    for (const StreamUnit& unit : units) {
        if (unit.whole) {
            decoded += unit.length;
            decoded_input += unit.end - unit.start;
        }
    }
    SalvagePlan plan;
    plan.rewritten = true;
    Tally tally;
    std::uint64_t input_at = 0;  // where the unit before ended
    for (std::size_t k = 0; k < count; ++k) {
        const StreamUnit& unit = units[k];
        bool pinned = place[k] && *place[k] >= tally.size;
        std::uint64_t start = tally.size;
        if (pinned) {
            start = *place[k];
        } else if (decoded_input > 0 && unit.start > input_at) {
            const std::uint64_t room = entry.uncompressed_size > tally.size + unit.length
                                           ? entry.uncompressed_size - tally.size - unit.length
                                           : 0;
            start += std::min(static_cast<std::uint64_t>(static_cast<long double>(decoded) *
                                                         (unit.start - input_at) / decoded_input),
                              room);
        }
        input_at = unit.end;
        if (const std::uint64_t zeros = start - tally.size; zeros > 0) {
            add_zeros(plan, tally, zeros);
        }
        if (unit.length == 0) {
            continue;
        }
        const bool recovered = pinned && (unit.checked || (unit.cut && k + 1 == count));
        add_decoded(plan, tally, decoded_piece(unit.start * 8, unit.end * 8, unit.length),
                    recovered, unit.crc32);
    }
    plan.crc32 = tally.crc;
    plan.size = tally.size;
    return plan;
}

bool resumes_at_units(std::uint16_t method) {
    return method == XZ_METHOD || method == ZSTANDARD_METHOD;
}

}  // namespace

bool salvaged_by_method(const Entry& entry) {
    if ((entry.flags & ENCRYPTED_FLAG) != 0 || entry.method == STORED_METHOD ||
        entry.method == DEFLATE_METHOD) {
        return false;
    }
    return make_method_decoder(entry.method) != nullptr;
}

SalvagePlan plan_method_salvage(const ByteSource& source, const Entry& entry) {
    const std::unique_ptr<MethodDecoder> decoder = make_method_decoder(entry.method);
    const std::uint64_t size = available(source, entry);
    SalvagePlan plan;
    if (entry.method == BZIP2_METHOD) {
        plan = plan_bzip2(source, entry, size, *decoder);
    } else if (resumes_at_units(entry.method)) {
        const Stretch data(source, entry.data_offset, size);
        plan =
            plan_units(find_stream_units(data, entry.method, size, entry.uncompressed_size), entry);
    } else {
        plan = plan_prefix(source, entry, size, *decoder);
    }
    plan.corrected =
        plan.size == entry.uncompressed_size && plan.crc32 == entry.crc32 && plan.bytes_lost == 0;
    return plan;
}

void write_method_salvage(const ByteSource& source, const Entry& entry, const SalvagePlan& plan,
                          const SalvageSink& sink) {
    const std::unique_ptr<MethodDecoder> decoder = make_method_decoder(entry.method);
    static const char zeros[64 * 1024] = {};
    for (const SalvagePiece& piece : plan.pieces) {
        if (piece.kind == SalvagePiece::Kind::zeros) {
            for (std::uint64_t left = piece.length; left > 0;) {
                const std::size_t count =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof zeros));
                sink(std::string_view(zeros, count));
                left -= count;
            }
            continue;
        }
        std::uint64_t left = piece.length;
        const TakeBytes take = [&](Bytes bytes) {
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), left));
            sink(std::string_view(reinterpret_cast<const char*>(bytes.data()), count));
            left -= count;
            return left > 0;
        };
        if (entry.method == BZIP2_METHOD) {
            decode_bytes(*decoder, entry,
                         block_stream(source, entry, piece.input_bit, piece.input_end_bit), take);
        } else if (resumes_at_units(entry.method)) {
            const std::uint64_t size = available(source, entry);
            decode_stream_unit(Stretch(source, entry.data_offset, size), entry.method, size,
                               piece.input_bit / 8, take);
        } else {
            ChunkReader reader(source, entry.data_offset, piece.input_end_bit / 8);
            decoder->decode(
                entry, [&] { return reader.next(); }, take);
        }
        // A short piece shows in the CRC-32 and size write_rewritten checks.
    }
}

}  // namespace zip_repair::detail
