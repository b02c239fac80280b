// The fast backend: ISA-L, which inflates about twice as fast as zlib and
// computes the CRC-32 with carry-less multiplication.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "inflate_backend.h"

namespace zip_repair::detail {

namespace {
// ISA-L counts in 32 bits; larger pieces are given in turns.
constexpr std::size_t LARGEST_PIECE = std::numeric_limits<std::uint32_t>::max();
// More than the longest block header (3 + 14 + 19 * 3 + 316 * 7 bits).
constexpr std::size_t HEADER_BYTES = 400;
// The input read at a time, and the output space a block starts with.
constexpr std::size_t INPUT_CHUNK = 256 * 1024;
constexpr std::size_t FIRST_OUTPUT = std::size_t{1} << 20;
}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* bytes, std::size_t size) {
    return crc32_gzip_refl(crc, bytes, size);
}

const char* inflate_backend_name() { return "ISA-L"; }

// About 40 KiB of tables and history, so it lives on the heap.
struct RawInflater::State {
    inflate_state stream;
};

RawInflater::RawInflater() : state_(std::make_unique<State>()) { reset(); }

RawInflater::~RawInflater() = default;

void RawInflater::reset() {
    isal_inflate_init(&state_->stream);
    state_->stream.crc_flag = ISAL_DEFLATE;  // raw deflate, no checksum of its own
}

RawInflater::Status RawInflater::inflate(const unsigned char*& in, std::size_t& in_size,
                                         unsigned char*& out, std::size_t& out_size) {
    inflate_state& stream = state_->stream;
    stream.next_in = const_cast<std::uint8_t*>(in);  // ISA-L never writes to it
    stream.avail_in = static_cast<std::uint32_t>(std::min(in_size, LARGEST_PIECE));
    stream.next_out = out;
    stream.avail_out = static_cast<std::uint32_t>(std::min(out_size, LARGEST_PIECE));
    const std::uint32_t given_in = stream.avail_in;
    const std::uint32_t given_out = stream.avail_out;
    const int status = isal_inflate(&stream);
    in += given_in - stream.avail_in;
    in_size -= given_in - stream.avail_in;
    out += given_out - stream.avail_out;
    out_size -= given_out - stream.avail_out;
    if (status < 0) {
        return Status::invalid;
    }
    return stream.block_state == ISAL_BLOCK_FINISH ? Status::stream_end : Status::going;
}

// ISA-L decodes a whole stream in one go and tells nothing of its blocks'
// ends; but it stops after the final block. So each block is decoded on
// its own: zlib reads its header (Z_TREES stops right after it), ISA-L is
// given just those bytes, which leaves it inside the block with its codes
// read, and is then told the block is the final one, so that it stops at
// its end, where its bit buffer says exactly which bit that is.
struct BlockInflater::State {
    inflate_state stream;
    z_stream header{};
    unsigned char input[INPUT_CHUNK];
    std::unique_ptr<unsigned char[]> output =
        std::make_unique_for_overwrite<unsigned char[]>(FIRST_OUTPUT);
    std::size_t output_size = FIRST_OUTPUT;
};

// Its buffers are written before they are read: left as they come.
BlockInflater::BlockInflater() : state_(std::make_unique_for_overwrite<State>()) {
    isal_inflate_init(&state_->stream);
    if (inflateInit2(&state_->header, -MAX_WBITS) != Z_OK) {
        throw std::bad_alloc();
    }
}

BlockInflater::~BlockInflater() { inflateEnd(&state_->header); }

bool BlockInflater::available() { return true; }

namespace {

// Where the codes of the block whose header starts at bit begin, as zlib
// reads the header; none where it reads no header there within the input.
std::optional<std::uint64_t> codes_start(z_stream& stream, unsigned char* buffer,
                                         const BlockInflater::Read& read, std::uint64_t end_byte,
                                         std::uint64_t bit) {
    const std::uint64_t byte = bit / 8;
    const unsigned skip = bit % 8;
    if (byte >= end_byte) {
        return std::nullopt;
    }
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(end_byte - byte, HEADER_BYTES));
    read(byte, buffer, count);
    inflateReset(&stream);
    stream.next_in = buffer;
    stream.avail_in = static_cast<uInt>(count);
    if (skip != 0) {
        inflatePrime(&stream, static_cast<int>(8 - skip), buffer[0] >> skip);
        ++stream.next_in;
        --stream.avail_in;
    }
    unsigned char unused = 0;
    stream.next_out = &unused;
    stream.avail_out = 1;
    // 256: just after a block header, before its first code.
    if (inflate(&stream, Z_TREES) != Z_OK || (stream.data_type & 256) == 0) {
        return std::nullopt;
    }
    return (byte + count - stream.avail_in) * 8 - static_cast<unsigned>(stream.data_type & 7);
}

}  // namespace

BlockInflater::Outcome BlockInflater::decode(const Read& read, std::uint64_t end_byte,
                                             std::uint64_t bit, std::string_view history,
                                             std::string& out, std::uint64_t& end_bit) {
    State& state = *state_;
    const std::optional<std::uint64_t> codes =
        codes_start(state.header, state.input, read, end_byte, bit);
    if (!codes) {
        return Outcome::not_whole;
    }
    inflate_state& stream = state.stream;
    isal_inflate_reset(&stream);
    stream.crc_flag = ISAL_DEFLATE;
    history = history.substr(history.size() - std::min<std::size_t>(history.size(), 32 * 1024));
    if (!history.empty() &&
        isal_inflate_set_dict(
            &stream,
            const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(history.data())),
            static_cast<std::uint32_t>(history.size())) != COMP_OK) {
        return Outcome::not_whole;
    }
    // The header alone, its first byte's bits before bit left out.
    const std::uint64_t byte = bit / 8;
    std::uint64_t fed_to = (*codes + 7) / 8;  // the next byte to give
    read(byte, state.input, static_cast<std::size_t>(fed_to - byte));
    stream.next_in = state.input;
    stream.avail_in = static_cast<std::uint32_t>(fed_to - byte);
    if (bit % 8 != 0) {
        stream.read_in = state.input[0] >> (bit % 8);
        stream.read_in_length = static_cast<std::int32_t>(8 - bit % 8);
        ++stream.next_in;
        --stream.avail_in;
    }
    stream.next_out = state.output.get();
    stream.avail_out = static_cast<std::uint32_t>(state.output_size);
    if (isal_inflate(&stream) < 0 ||
        (stream.block_state != ISAL_BLOCK_CODED && stream.block_state != ISAL_BLOCK_TYPE0)) {
        return Outcome::not_whole;
    }
    const bool last = stream.bfinal != 0;
    stream.bfinal = 1;
    while (stream.block_state != ISAL_BLOCK_INPUT_DONE && stream.block_state != ISAL_BLOCK_FINISH) {
        const std::size_t made = static_cast<std::size_t>(stream.next_out - state.output.get());
        if (stream.avail_out == 0) {
            if (state.output_size >= MOST_OUTPUT) {
                return Outcome::not_whole;
            }
            auto larger = std::make_unique_for_overwrite<unsigned char[]>(2 * state.output_size);
            std::memcpy(larger.get(), state.output.get(), made);
            state.output = std::move(larger);
            state.output_size *= 2;
            stream.next_out = state.output.get() + made;
            stream.avail_out = static_cast<std::uint32_t>(state.output_size - made);
        }
        if (stream.avail_in == 0) {
            if (fed_to >= end_byte) {
                return Outcome::not_whole;  // the input ends inside the block
            }
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(INPUT_CHUNK, end_byte - fed_to));
            read(fed_to, state.input, count);
            stream.next_in = state.input;
            stream.avail_in = static_cast<std::uint32_t>(count);
            fed_to += count;
        }
        const std::uint32_t in_before = stream.avail_in;
        const std::uint32_t out_before = stream.avail_out;
        if (isal_inflate(&stream) < 0 ||
            (stream.avail_in == in_before && stream.avail_out == out_before &&
             stream.avail_in > 0 && stream.avail_out > 0)) {
            return Outcome::not_whole;
        }
    }
    // Bytes or bits held apart from the stream's own place would make its
    // end inexact.
    if (stream.tmp_in_size != 0 || stream.tmp_out_valid != stream.tmp_out_processed) {
        return Outcome::not_whole;
    }
    end_bit = (fed_to - stream.avail_in) * 8 - static_cast<std::uint64_t>(stream.read_in_length);
    if (end_bit < *codes || end_bit > end_byte * 8) {
        return Outcome::not_whole;
    }
    out.assign(reinterpret_cast<const char*>(state.output.get()),
               static_cast<std::size_t>(stream.next_out - state.output.get()));
    return last ? Outcome::last_block : Outcome::block;
}

}  // namespace zip_repair::detail
