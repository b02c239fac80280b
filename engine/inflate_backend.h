// Raw deflate decoding and ZIP's CRC-32 from the fastest library the build
// has: ISA-L where CMake finds it, zlib otherwise (the Windows build). Either
// gives the same bytes and the same CRC-32; only the speed differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

}  // namespace zip_repair::detail
