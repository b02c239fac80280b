/*
 * Measures what the bytes at a position give when read as stored or deflated data: how many are
 * used, how many come out, their CRC-32 and whether the data ended. fit_data limits the range to
 * the source and picks the method; data_agrees compares the result with an entry's recorded
 * values. Data passes through fixed 64 KiB buffers and is not kept, so memory does not grow with
 * its size.
 */
#include "data_fit.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>

namespace zip_repair::detail {

namespace {

constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;
constexpr std::size_t CHUNK = 64 * 1024;

class Inflater {
public:
    Inflater() {
        // Negative window bits select raw deflate, without zlib's header and trailer, which is how
        // ZIP holds it.
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() { inflateEnd(&stream_); }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
};

DataFit fit_stored(const ByteSource& source, std::uint64_t start, std::uint64_t limit) {
    // Stored data has no end mark of its own, so it counts as ended, with limit bytes both
    // consumed and produced.
    DataFit fit{true, limit, limit, 0};
    uLong crc = crc32_z(0, nullptr, 0);
    const auto input = std::make_unique<unsigned char[]>(CHUNK);
    for (std::uint64_t at = start, left = limit; left > 0;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, CHUNK));
        source.read(at, reinterpret_cast<char*>(input.get()), count);
        crc = crc32_z(crc, input.get(), count);
        at += count;
        left -= count;
    }
    fit.crc32 = static_cast<std::uint32_t>(crc);
    return fit;
}

DataFit fit_deflated(const ByteSource& source, std::uint64_t start, std::uint64_t limit,
                     std::uint64_t max_output) {
    DataFit fit;
    Inflater inflater;
    z_stream& stream = inflater.stream();
    const auto input = std::make_unique<unsigned char[]>(CHUNK);
    const auto output = std::make_unique<unsigned char[]>(CHUNK);
    uLong crc = crc32_z(0, nullptr, 0);
    std::uint64_t at = start;
    std::uint64_t left = limit;
    for (;;) {
        // Refilled only when used up, since a read overwrites what the buffer held.
        if (stream.avail_in == 0 && left > 0) {
            const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, CHUNK));
            source.read(at, reinterpret_cast<char*>(input.get()), count);
            stream.next_in = input.get();
            stream.avail_in = static_cast<uInt>(count);
            at += count;
            left -= count;
        }
        stream.next_out = output.get();
        stream.avail_out = static_cast<uInt>(CHUNK);
        const uInt before = stream.avail_in;
        const int status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t count = CHUNK - stream.avail_out;
        // Bytes after the stream's end stay in avail_in and are not counted: of 100 given with 30
        // left, 70 are consumed.
        fit.consumed += before - stream.avail_in;
        crc = crc32_z(crc, output.get(), count);
        fit.produced += count;
        if (status == Z_STREAM_END) {
            fit.ended = true;
            break;
        }
        // A cut-off stream ends here: with no input left, inflate makes no progress and returns
        // Z_BUF_ERROR, which would otherwise repeat forever.
        const bool starved = status == Z_BUF_ERROR && stream.avail_in == 0 && left == 0;
        // Output of exactly max_output goes on, so that the stream's end can still be seen.
        // Checked once per round, so produced can pass the limit by up to 64 KiB.
        if ((status != Z_OK && status != Z_BUF_ERROR) || starved || fit.produced > max_output) {
            break;
        }
    }
    fit.crc32 = static_cast<std::uint32_t>(crc);
    return fit;
}

}  // namespace

DataFit fit_data(const ByteSource& source, std::uint64_t start, std::uint64_t limit,
                 std::uint16_t method, std::uint64_t max_output) {
    // start <= size() first, so size() - start cannot wrap.
    if (start > source.size()) {
        return {};
    }
    // For a source of 100 bytes, start 90 and limit 50 leave a limit of 10.
    limit = std::min(limit, source.size() - start);
    if (method == STORED) {
        return fit_stored(source, start, limit);
    }
    if (method == DEFLATED) {
        return fit_deflated(source, start, limit, max_output);
    }
    return {};
}

bool data_agrees(const ByteSource& source, const Entry& entry, bool with_crc) {
    if ((entry.flags & ENCRYPTED_FLAG) != 0 || entry.data_offset > source.size() ||
        entry.compressed_size > source.size() - entry.data_offset) {
        return false;
    }
    if (entry.method == STORED && entry.compressed_size != entry.uncompressed_size) {
        return false;
    }
    const DataFit fit = fit_data(source, entry.data_offset, entry.compressed_size, entry.method,
                                 entry.uncompressed_size);
    // A deflated stream that ends exactly at both recorded sizes is evidence enough without
    // with_crc. For stored data those tests hold whatever the bytes are, so its CRC-32 is compared
    // in either case.
    return fit.ended && fit.consumed == entry.compressed_size &&
           fit.produced == entry.uncompressed_size &&
           (!(with_crc || entry.method == STORED) || fit.crc32 == entry.crc32);
}

}  // namespace zip_repair::detail
