// Deflate streams taken apart at their blocks (RFC 1951, 3.2.3): a cheap
// test for a block header at any bit offset, and inflate started at any bit
// offset with a chosen history, so that a stream can be picked up again
// after damage.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive_window.h"

namespace zip_repair::detail {

inline constexpr std::uint64_t NO_BIT = UINT64_MAX;
// The history a deflate decoder keeps, and the farthest a match reaches back.
inline constexpr std::size_t DEFLATE_WINDOW = 32 * 1024;
// Enough bytes after a header's first bit for the longest dynamic header
// (3 + 14 + 19 * 3 + 316 * 7 bits).
inline constexpr std::size_t LONGEST_BLOCK_HEADER = 300;

// Whether a dynamic-Huffman or stored block header could start at bit (in
// bits from the start of bytes, least significant bit first): HLIT <= 29,
// HDIST <= 29, code lengths that make complete codes with an end-of-block
// code; or LEN == ~NLEN. Fixed-Huffman headers are never reported: three
// bits say too little to be worth a trial inflate.
bool could_be_block_header(std::string_view bytes, std::uint64_t bit);

// LEN of the stored block whose header starts at bit, its data starting at
// the next byte boundary plus four; nullopt unless LEN == ~NLEN there.
std::optional<unsigned> stored_block_length(std::string_view bytes, std::uint64_t bit);

// The first bit in [from, to) at which could_be_block_header holds, or
// NO_BIT. Headers running past the end of bytes are not reported.
std::uint64_t find_block_header(std::string_view bytes, std::uint64_t from, std::uint64_t to);

// Where decoding with the code tables of the block whose header starts at
// header_bit comes back into step after from: the first bit at or after from
// that starts a symbol in every decoding begun at the bits from..from+47
// that meets no invalid code (Huffman codes synchronise by themselves
// within a few symbols). The data's own symbols start again within the
// longest symbol's 48 bits of from, so where the data after from is sound
// the bit is one of its symbol starts. NO_BIT when the header is not a
// Huffman block header wholly before from, or no such bit is found within a
// few KiB. bytes hold the data from bit 0.
std::uint64_t find_symbol_sync(std::string_view bytes, std::uint64_t header_bit,
                               std::uint64_t from);

// Raw inflate of an entry's data from any bit offset, one bounded input
// buffer and zlib's 32 KiB window.
class BitInflater {
public:
    enum class Event { output_full, block_end, stream_end, error, input_end };

    // The data is [data_offset, data_offset + data_size) of source, all of
    // it in the source.
    BitInflater(const ByteSource& source, std::uint64_t data_offset, std::uint64_t data_size);
    BitInflater(const BitInflater&) = delete;
    BitInflater& operator=(const BitInflater&) = delete;
    ~BitInflater();

    // Starts decoding a block header at bit, the history (at most 32 KiB)
    // being the output that came before; input stops at byte
    // floor(end_bit / 8). flip_bit, if not NO_BIT, is read inverted.
    void start(std::uint64_t bit, std::string_view history, std::uint64_t end_bit,
               std::uint64_t flip_bit = NO_BIT);

    // As start, but decoding goes on at bit with the code tables of the
    // block whose header starts at header_bit (which must be a Huffman block
    // header); false if that header does not decode.
    bool start_inside(std::uint64_t header_bit, std::uint64_t bit, std::string_view history,
                      std::uint64_t end_bit, std::uint64_t flip_bit = NO_BIT);

    // Decodes into out until it is full, a block ends, the stream ends or
    // fails, or the input stops; produced says how much of out was filled.
    Event next(std::span<char> out, std::size_t& produced);

    // Lets the input go on to byte floor(end_bit / 8), after input_end.
    void extend(std::uint64_t end_bit) { end_byte_ = std::min(end_bit / 8, data_size_); }

    // From the next start() on (not start_inside()), whole blocks are
    // decoded by the fast backend where it can (BlockInflater), with the
    // same bytes and events; bit() is then exact at block ends and where
    // decoding stopped, the block's start in between. For decodings that
    // run over much of the data and need no bit() inside blocks.
    void decode_whole_blocks(bool on);

    // The bit after the last one decoded; exact at block ends and the
    // stream's end, at most a byte ahead after an error.
    std::uint64_t bit() const;
    std::uint64_t output() const { return output_; }
    // The last 32 KiB of output (less at the start), the history so far.
    std::string window();

private:
    struct WholeBlocks;

    // Input goes on at bit: zlib's bit buffer is empty.
    void go_to(std::uint64_t bit);
    Event next_from_zlib(std::span<char> out, std::size_t& produced);
    // None where the block is not whole: zlib goes on from its start.
    std::optional<Event> next_whole(std::span<char> out, std::size_t& produced);

    const ByteSource& source_;
    std::optional<std::string_view> memory_;
    const std::uint64_t data_offset_;
    const std::uint64_t data_size_;
    std::unique_ptr<unsigned char[]> input_;
    z_stream stream_{};
    std::uint64_t next_byte_ = 0;  // the next data byte to hand to zlib
    std::uint64_t end_byte_ = 0;
    std::uint64_t flip_bit_ = NO_BIT;
    std::uint64_t output_ = 0;
    std::uint64_t last_boundary_ = NO_BIT;
    std::unique_ptr<WholeBlocks> whole_;
};

// Fills out from inflater as far as it goes; ended says whether it stopped
// before (the stream ended, failed or ran out of input).
std::size_t decode_into(BitInflater& inflater, std::span<char> out, bool& ended);

// One Huffman block's codes, for decoding its symbols one at a time
// without their output: where each starts and how much it gives. For
// counting a block's symbols and retrying a flipped bit among them.
class HuffmanBlock {
public:
    struct Symbol {
        bool valid = false;
        bool end_of_block = false;
        std::uint16_t length = 0;    // bytes it gives: 1 for a literal
        std::uint16_t distance = 0;  // how far back a match copies from; 0 for a literal
        std::uint8_t literal = 0;    // a literal's byte
        std::uint64_t end_bit = 0;
    };
    struct SymbolStart {
        std::uint64_t bit = 0;
        std::uint16_t length = 0;    // 0: the end-of-block code
        std::uint16_t distance = 0;  // as in Symbol
    };

    HuffmanBlock();
    ~HuffmanBlock();
    HuffmanBlock(const HuffmanBlock&) = delete;
    HuffmanBlock& operator=(const HuffmanBlock&) = delete;

    // False unless a fixed or dynamic Huffman block header starts at
    // header_bit of bytes, which must outlive the uses after it.
    bool read(std::string_view bytes, std::uint64_t header_bit);
    // The symbol starting at bit, flip (if not NO_BIT) read inverted.
    Symbol decode(std::uint64_t bit, std::uint64_t flip = NO_BIT) const;
    // Every symbol from the first to the end-of-block code; false if an
    // invalid code or the end of bytes comes first.
    bool symbols(std::vector<SymbolStart>& out) const;
    // Where the block's first symbol starts, once read.
    std::uint64_t first_symbol() const { return first_symbol_; }

private:
    struct Codes;
    std::unique_ptr<Codes> codes_;
    std::string_view bytes_;
    std::uint64_t first_symbol_ = 0;
};

}  // namespace zip_repair::detail
