/*
 * Maps a ZIP method number to a display name and to a decoder object, and holds the Deflate
 * decoder itself. The two lookups are independent: a method can have a name and still no decoder,
 * as 98 gives "PPMd" from one and null from the other. Deflate is decoded here by passing each
 * step to the raw inflater, while the other supported methods come from their own factory
 * functions.
 */
#include "method_decoders.h"

#include "decoder_parts.h"
#include "inflate_backend.h"

namespace zip_repair::detail {

namespace {

class DeflateDecoder final : public MethodDecoder {
public:
    DecodeEnd decode(const Entry&, const NextPiece& next, const TakeBytes& take) override {
        // One decoder object can be used for several entries, so state left by an earlier one,
        // perhaps stopped midway, must go before the first step.
        inflater_.reset();
        return run_steps(output_, DECODED_PIECE, next, take,
                         [this](const unsigned char*& in, std::size_t& in_size, unsigned char*& out,
                                std::size_t& out_size) {
                             // The pointers and sizes are references, so what the inflater
                             // consumes and produces carries over into the next step.
                             switch (inflater_.inflate(in, in_size, out, out_size)) {
                                 case RawInflater::Status::going:
                                     return Step::going;
                                 case RawInflater::Status::stream_end:
                                     return Step::stream_end;
                                 case RawInflater::Status::invalid:
                                     // Leaves the switch for the shared return below, which also
                                     // ends the decoding on a status outside the three listed.
                                     break;
                             }
                             return Step::invalid;
                         });
    }

private:
    RawInflater inflater_;
    unsigned char output_[DECODED_PIECE];
};

}  // namespace

// The result is never null: a number without a name gives an empty string. The strings are
// literals, so the caller frees nothing.
const char* method_name(std::uint16_t method) {
    switch (method) {
        case STORED_METHOD:
            return "stored";
        case 1:
            return "Shrunk";
        case 2:
        case 3:
        case 4:
        case 5:
            return "Reduced";
        case 6:
            return "Imploded";
        case DEFLATE_METHOD:
            return "Deflate";
        case DEFLATE64_METHOD:
            return "Deflate64";
        case 10:
            return "DCL Implode";
        case BZIP2_METHOD:
            return "BZip2";
        case LZMA_METHOD:
            return "LZMA";
        case 18:
            return "TERSE";
        case 19:
            return "LZ77";
        case ZSTANDARD_METHOD:
            return "Zstandard";
        case 94:
            return "MP3";
        case XZ_METHOD:
            return "XZ";
        case 96:
            return "JPEG";
        case 97:
            return "WavPack";
        case 98:
            return "PPMd";
        case 99:
            return "AES";
        default:
            return "";
    }
}

// The caller owns the decoder and must test for null before using it. Stored entries get null too,
// although they have a name, since no case covers them.
std::unique_ptr<MethodDecoder> make_method_decoder(std::uint16_t method) {
    switch (method) {
        case DEFLATE_METHOD:
            return std::make_unique<DeflateDecoder>();
        case DEFLATE64_METHOD:
            return make_deflate64_decoder();
        case BZIP2_METHOD:
            return make_bzip2_decoder();
        case LZMA_METHOD:
            return make_lzma_decoder();
        case XZ_METHOD:
            return make_xz_decoder();
        case ZSTANDARD_METHOD:
            return make_zstandard_decoder();
        default:
            return nullptr;
    }
}

}  // namespace zip_repair::detail
