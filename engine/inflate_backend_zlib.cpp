// The portable backend: zlib.
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

#include "inflate_backend.h"

namespace zip_repair::detail {

namespace {
// zlib counts in uInt; larger pieces are given in turns.
constexpr std::size_t LARGEST_PIECE = std::numeric_limits<uInt>::max();
}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* bytes, std::size_t size) {
    return static_cast<std::uint32_t>(crc32_z(crc, bytes, size));
}

const char* inflate_backend_name() { return "zlib"; }

struct RawInflater::State {
    z_stream stream{};
};

RawInflater::RawInflater() : state_(std::make_unique<State>()) {
    // Raw deflate: no zlib header or trailer.
    if (inflateInit2(&state_->stream, -MAX_WBITS) != Z_OK) {
        throw std::bad_alloc();
    }
}

RawInflater::~RawInflater() { inflateEnd(&state_->stream); }

void RawInflater::reset() { inflateReset(&state_->stream); }

RawInflater::Status RawInflater::inflate(const unsigned char*& in, std::size_t& in_size,
                                         unsigned char*& out, std::size_t& out_size) {
    z_stream& stream = state_->stream;
    stream.next_in = const_cast<Bytef*>(in);  // zlib never writes to it
    stream.avail_in = static_cast<uInt>(std::min(in_size, LARGEST_PIECE));
    stream.next_out = out;
    stream.avail_out = static_cast<uInt>(std::min(out_size, LARGEST_PIECE));
    const uInt given_in = stream.avail_in;
    const uInt given_out = stream.avail_out;
    const int status = ::inflate(&stream, Z_NO_FLUSH);
    in += given_in - stream.avail_in;
    in_size -= given_in - stream.avail_in;
    out += given_out - stream.avail_out;
    out_size -= given_out - stream.avail_out;
    switch (status) {
        case Z_STREAM_END:
            return Status::stream_end;
        case Z_OK:
        case Z_BUF_ERROR:  // no progress possible: it needs more input
            return Status::going;
        case Z_MEM_ERROR:
            throw std::bad_alloc();
        default:
            return Status::invalid;
    }
}

// zlib decodes its blocks itself (Z_BLOCK): no block comes from here.
struct BlockInflater::State {};

BlockInflater::BlockInflater() = default;
BlockInflater::~BlockInflater() = default;

bool BlockInflater::available() { return false; }

BlockInflater::Outcome BlockInflater::decode(const Read&, std::uint64_t, std::uint64_t,
                                             std::string_view, std::string&, std::uint64_t&) {
    return Outcome::not_whole;
}

}  // namespace zip_repair::detail
