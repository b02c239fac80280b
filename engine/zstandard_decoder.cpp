// Zstandard (method 93) through libzstd: the data is one or more frames.
#include <zstd.h>

#include <new>

#include "decoder_parts.h"

namespace zip_repair::detail {

namespace {

class ZstandardDecoder final : public MethodDecoder {
public:
    ZstandardDecoder() : context_(ZSTD_createDCtx()) {
        if (context_ == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~ZstandardDecoder() override { ZSTD_freeDCtx(context_); }
    ZstandardDecoder(const ZstandardDecoder&) = delete;
    ZstandardDecoder& operator=(const ZstandardDecoder&) = delete;

    DecodeEnd decode(const Entry&, const NextPiece& next, const TakeBytes& take) override {
        ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
        return run_steps(output_, DECODED_PIECE, next, take,
                         [this](const unsigned char*& in, std::size_t& in_size, unsigned char*& out,
                                std::size_t& out_size) {
                             ZSTD_inBuffer input{in, in_size, 0};
                             ZSTD_outBuffer output{out, out_size, 0};
                             const std::size_t status =
                                 ZSTD_decompressStream(context_, &output, &input);
                             in += input.pos;
                             in_size -= input.pos;
                             out += output.pos;
                             out_size -= output.pos;
                             if (ZSTD_isError(status)) {
                                 return Step::invalid;
                             }
                             // A frame ends; another may follow in the same
                             // piece, as a writer of several frames puts them.
                             if (status == 0 && in_size == 0) {
                                 return Step::stream_end;
                             }
                             return Step::going;
                         });
    }

private:
    ZSTD_DCtx* context_;
    unsigned char output_[DECODED_PIECE];
};

}  // namespace

std::unique_ptr<MethodDecoder> make_zstandard_decoder() {
    return std::make_unique<ZstandardDecoder>();
}

}  // namespace zip_repair::detail
