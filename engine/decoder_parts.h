// What the method decoders' files share: the makers of each decoder and the
// loop around a library's decoding step. Internal to the decoders.
#pragma once

#include <memory>

#include "method_decoders.h"

namespace zip_repair::detail {

// Decoded bytes are handed on in pieces of this size.
inline constexpr std::size_t DECODED_PIECE = 64 * 1024;

std::unique_ptr<MethodDecoder> make_deflate64_decoder();
// The methods whose library has no build for Windows: null where the build
// was made without them.
std::unique_ptr<MethodDecoder> make_bzip2_decoder();
std::unique_ptr<MethodDecoder> make_lzma_decoder();
std::unique_ptr<MethodDecoder> make_xz_decoder();
std::unique_ptr<MethodDecoder> make_zstandard_decoder();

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
