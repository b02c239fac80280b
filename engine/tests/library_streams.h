// Streams of the methods decoded through libbz2, liblzma and libzstd, made
// by those libraries for the tests.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <string>

namespace zip_test {

// Blocks of 100 kB, so that text of a few hundred kB spans several.
inline std::string bzip2(const std::string& data) {
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    auto size = static_cast<unsigned>(out.size());
    BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                             static_cast<unsigned>(data.size()), 1, 0, 0);
    out.resize(size);
    return out;
}

inline std::string xz(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t size = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                            reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                            reinterpret_cast<std::uint8_t*>(out.data()), &size, out.size());
    out.resize(size);
    return out;
}

// One block per block_size bytes of data: each flush ends a block, and
// the index records them all.
inline std::string xz_blocks(const std::string& data, std::size_t block_size) {
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_easy_encoder(&stream, 6, LZMA_CHECK_CRC64) != LZMA_OK) {
        return {};
    }
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    stream.avail_out = out.size();
    for (std::size_t at = 0; at < data.size(); at += block_size) {
        const std::size_t size = std::min(block_size, data.size() - at);
        stream.next_in = reinterpret_cast<const std::uint8_t*>(data.data() + at);
        stream.avail_in = size;
        const lzma_action action = at + size < data.size() ? LZMA_FULL_FLUSH : LZMA_FINISH;
        while (lzma_code(&stream, action) == LZMA_OK) {
        }
    }
    out.resize(stream.total_out);
    lzma_end(&stream);
    return out;
}

// One frame per frame_size bytes of data, each with its content checksum
// and, where content_size, the size in its header.
inline std::string zstandard_frames(const std::string& data, std::size_t frame_size,
                                    bool content_size) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
    std::string out;
    for (std::size_t at = 0; at < data.size(); at += frame_size) {
        const std::size_t size = std::min(frame_size, data.size() - at);
        std::string frame(ZSTD_compressBound(size), '\0');
        if (content_size) {
            frame.resize(
                ZSTD_compress2(context, frame.data(), frame.size(), data.data() + at, size));
        } else {
            // Streamed, so that the size is not known when the header is written.
            ZSTD_inBuffer in{data.data() + at, size, 0};
            ZSTD_outBuffer put{frame.data(), frame.size(), 0};
            while (ZSTD_compressStream2(context, &put, &in, ZSTD_e_end) != 0) {
            }
            frame.resize(put.pos);
        }
        out += frame;
    }
    ZSTD_freeCCtx(context);
    return out;
}

inline std::string zstandard(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

}  // namespace zip_test
