// What the method decoders' files share: the makers of each decoder and the
// loop around a library's decoding step. Internal to the decoders.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "archive_window.h"
#include "method_decoders.h"
#include "stream_units.h"

namespace zip_repair::detail {

// Decoded bytes are handed on in pieces of this size.
inline constexpr std::size_t DECODED_PIECE = 64 * 1024;

// Pieces of [offset, offset + size) of a source, a MiB at a time, for a
// decoder's NextPiece.
class ChunkReader {
public:
    static constexpr std::size_t READ_CHUNK = 1 << 20;

    ChunkReader(const ByteSource& source, std::uint64_t offset, std::uint64_t size)
        : source_(source),
          at_(offset),
          left_(size),
          buffer_(std::min<std::uint64_t>(size, READ_CHUNK)) {}

    Bytes next() {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
        if (count == 0) {
            return {};
        }
        source_.read(at_, reinterpret_cast<char*>(buffer_.data()), count);
        at_ += count;
        left_ -= count;
        return {buffer_.data(), count};
    }

private:
    const ByteSource& source_;
    std::uint64_t at_;
    std::uint64_t left_;
    std::vector<unsigned char> buffer_;
};

std::unique_ptr<MethodDecoder> make_deflate64_decoder();
// The methods whose library has no build for Windows: null where the build
// was made without them.
std::unique_ptr<MethodDecoder> make_bzip2_decoder();
std::unique_ptr<MethodDecoder> make_lzma_decoder();
std::unique_ptr<MethodDecoder> make_xz_decoder();
std::unique_ptr<MethodDecoder> make_zstandard_decoder();
// find_stream_units and decode_stream_unit for each of the two methods;
// nothing found where the build was made without their library.
StreamUnits find_xz_units(const ByteSource& source, std::uint64_t size, std::uint64_t room);
void decode_xz_unit(const ByteSource& source, std::uint64_t size, std::uint64_t start,
                    const TakeBytes& take);
StreamUnits find_zstandard_units(const ByteSource& source, std::uint64_t size, std::uint64_t room);
void decode_zstandard_unit(const ByteSource& source, std::uint64_t size, std::uint64_t start,
                           const TakeBytes& take);

// What one call of a library's decoding function came to.
enum class Step { going, stream_end, invalid };

// Feeds pieces from next to step, and what it makes to take, until the
// stream ends, fails, the input runs out or take says stop. step(in,
// in_size, out, out_size) advances its arguments past what it used and
// made, as RawInflater::inflate does.
template <typename StepFunction>
DecodeEnd run_steps(unsigned char* buffer, std::size_t capacity, const NextPiece& next,
                    const TakeBytes& take, StepFunction&& step) {
    Bytes piece;
    bool input_done = false;
    for (;;) {
        if (piece.empty() && !input_done) {
            piece = next();
            input_done = piece.empty();
        }
        const unsigned char* in = piece.data();
        std::size_t in_size = piece.size();
        unsigned char* out = buffer;
        std::size_t out_size = capacity;
        const Step status = step(in, in_size, out, out_size);
        const std::size_t made = capacity - out_size;
        const bool used = in_size != piece.size();
        piece = piece.subspan(piece.size() - in_size);
        // What came before a failure is handed on first: a caller counting
        // bytes sees them, and salvage keeps them.
        if (made > 0 && !take(Bytes(buffer, made))) {
            return DecodeEnd::stopped;
        }
        if (status == Step::stream_end) {
            return DecodeEnd::stream_end;
        }
        if (status == Step::invalid) {
            return DecodeEnd::invalid;
        }
        if (made == 0 && !used) {
            // Nothing moves: with input left the decoder is stuck, which no
            // library does on data it can read.
            if (!piece.empty()) {
                return DecodeEnd::invalid;
            }
            if (input_done) {
                return DecodeEnd::input_ended;
            }
        }
    }
}

}  // namespace zip_repair::detail
