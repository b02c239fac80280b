// BZip2 (method 12) through libbz2: the data is a whole .bz2 stream.
#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <new>

#include "decoder_parts.h"

namespace zip_repair::detail {

namespace {

// One object decodes entry after entry. open_ tells whether stream_ holds memory from libbz2, so
// end() may be called at any point, even twice in a row.
class Bzip2Decoder final : public MethodDecoder {
public:
    ~Bzip2Decoder() override { end(); }

    DecodeEnd decode(const Entry&, const NextPiece& next, const TakeBytes& take) override {
        // libbz2 has no reset: each entry gets a fresh stream.
        end();
        // Null bzalloc, bzfree and opaque make libbz2 use malloc and free; they must be set before
        // the init call.
        stream_ = bz_stream{};
        if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) {
            throw std::bad_alloc();
        }
        // Set only after a successful init, so that end() never passes libbz2 a stream it did not
        // set up.
        open_ = true;
        return run_steps(
            output_, DECODED_PIECE, next, take,
            [this](const unsigned char*& in, std::size_t& in_size, unsigned char*& out,
                   std::size_t& out_size) { return step(in, in_size, out, out_size); });
    }

private:
    // libbz2 counts in unsigned int, so larger sizes are capped. The caller's pointers and sizes
    // then move by what was used: given 1000 bytes with 200 left in avail_in, in advances by 800.
    Step step(const unsigned char*& in, std::size_t& in_size, unsigned char*& out,
              std::size_t& out_size) {
        const unsigned given_in = static_cast<unsigned>(std::min<std::size_t>(in_size, UINT_MAX));
        const unsigned given_out = static_cast<unsigned>(std::min<std::size_t>(out_size, UINT_MAX));
        stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));  // only read
        stream_.avail_in = given_in;
        stream_.next_out = reinterpret_cast<char*>(out);
        stream_.avail_out = given_out;
        const int status = BZ2_bzDecompress(&stream_);
        in += given_in - stream_.avail_in;
        in_size -= given_in - stream_.avail_in;
        out += given_out - stream_.avail_out;
        out_size -= given_out - stream_.avail_out;
        switch (status) {
            // libbz2 also returns BZ_OK when it lacks input or output room, so data that stops
            // early is not an error here.
            case BZ_OK:
                return Step::going;
            case BZ_STREAM_END:
                return Step::stream_end;
            case BZ_MEM_ERROR:
                throw std::bad_alloc();
            default:
                return Step::invalid;
        }
    }

    void end() {
        if (open_) {
            BZ2_bzDecompressEnd(&stream_);
            open_ = false;
        }
    }

    bz_stream stream_{};
    bool open_ = false;
    unsigned char output_[DECODED_PIECE];
};

}  // namespace

std::unique_ptr<MethodDecoder> make_bzip2_decoder() { return std::make_unique<Bzip2Decoder>(); }

}  // namespace zip_repair::detail
