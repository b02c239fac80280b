// Streams of the methods decoded through libbz2, liblzma and libzstd, made
// by those libraries for the tests.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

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

inline std::string zstandard(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

}  // namespace zip_test
