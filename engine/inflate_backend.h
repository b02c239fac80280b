// Raw deflate decoding and ZIP's CRC-32 from the fastest library the build
// has: ISA-L where CMake finds it, zlib otherwise (the Windows build). Either
// gives the same bytes and the same CRC-32; only the speed differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zip_repair::detail {

// ZIP's CRC-32 (APPNOTE 4.4.7) of size bytes, continued from crc; 0 starts.
std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* bytes, std::size_t size);

// The library behind crc32_update and RawInflater: "ISA-L" or "zlib".
const char* inflate_backend_name();

// One raw deflate stream (no zlib or gzip wrapper, as ZIP stores it) decoded
// piece by piece, with at most a small fixed amount of memory of its own.
class RawInflater {
public:
    enum class Status {
        going,       // input used or output made; call again with more of either
        stream_end,  // the final block ended; bytes after it are not the stream's
        invalid,     // not deflate data
    };

    RawInflater();
    ~RawInflater();
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;

    // Starts a new stream.
    void reset();
    // Decodes from [in, in + in_size) into [out, out + out_size), advancing
    // in and out past what it used and made and shrinking the sizes to match.
    // going with nothing used and nothing made: the stream needs more input
    // than was given.
    Status inflate(const unsigned char*& in, std::size_t& in_size, unsigned char*& out,
                   std::size_t& out_size);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whole raw deflate blocks decoded one at a time, each from its header at
// any bit with the history before it, at the fast backend's speed: for a
// decoder that must stop at every block end, as zlib's Z_BLOCK does, and
// takes a block from here where it can. Only the fast backend has it
// (available()); elsewhere, and wherever a block is not a sound whole one
// within the input, decode() says not_whole and the caller decodes that
// block itself. A block's bytes and its end are those any inflater gives.
class BlockInflater {
public:
    enum class Outcome {
        block,       // the block ended, and another follows
        last_block,  // the stream's final block ended
        not_whole,   // invalid, running past the input, or too large
    };
    // Reads count bytes of the data from offset on, all of them there.
    using Read = std::function<void(std::uint64_t offset, unsigned char* into, std::size_t count)>;
    // The most one block may give: larger ones are not_whole.
    static constexpr std::size_t MOST_OUTPUT = std::size_t{16} << 20;

    BlockInflater();
    ~BlockInflater();
    BlockInflater(const BlockInflater&) = delete;
    BlockInflater& operator=(const BlockInflater&) = delete;

    static bool available();

    // Decodes the block whose header starts at bit (counted from the data's
    // first byte, least significant bit first), history (at most 32 KiB)
    // being the output before it, reading no byte at or after end_byte: its
    // bytes into out, and where it ends into end_bit.
    Outcome decode(const Read& read, std::uint64_t end_byte, std::uint64_t bit,
                   std::string_view history, std::string& out, std::uint64_t& end_bit);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zip_repair::detail
