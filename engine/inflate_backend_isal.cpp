// The fast backend: ISA-L, which inflates about twice as fast as zlib and
// computes the CRC-32 with carry-less multiplication.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>

#include "inflate_backend.h"

namespace zip_repair::detail {

namespace {
// ISA-L counts in 32 bits; larger pieces are given in turns.
constexpr std::size_t LARGEST_PIECE = std::numeric_limits<std::uint32_t>::max();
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

}  // namespace zip_repair::detail
