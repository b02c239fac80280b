#include "salvage.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>

namespace zip_repair::detail {

namespace {

constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;
constexpr std::size_t INPUT_CHUNK = 256 * 1024;
constexpr std::size_t OUTPUT_CHUNK = 64 * 1024;

// The entry's data that the source holds.
std::uint64_t available(const ByteSource& source, const Entry& entry) {
    return std::min(entry.compressed_size, source.size() - entry.data_offset);
}

class RawInflate {
public:
    RawInflate() {
        if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    RawInflate(const RawInflate&) = delete;
    RawInflate& operator=(const RawInflate&) = delete;
    ~RawInflate() { inflateEnd(&stream_); }
    z_stream& get() { return stream_; }

private:
    z_stream stream_{};
};

// Inflates from the data's start until the stream ends, fails or runs out
// of data, handing each piece of output to emit; returns the bytes emitted.
std::uint64_t inflate_prefix(const ByteSource& source, const Entry& entry,
                             std::uint64_t limit, const SalvageSink& emit) {
    RawInflate inflater;
    z_stream& stream = inflater.get();
    const auto input = std::make_unique<unsigned char[]>(INPUT_CHUNK);
    const auto output = std::make_unique<unsigned char[]>(OUTPUT_CHUNK);
    std::uint64_t at = entry.data_offset;
    std::uint64_t left = available(source, entry);
    std::uint64_t produced = 0;
    for (;;) {
        if (stream.avail_in == 0 && left > 0) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, INPUT_CHUNK));
            source.read(at, reinterpret_cast<char*>(input.get()), count);
            at += count;
            left -= count;
            stream.next_in = input.get();
            stream.avail_in = static_cast<uInt>(count);
        }
        stream.next_out = output.get();
        stream.avail_out = static_cast<uInt>(OUTPUT_CHUNK);
        const int status = inflate(&stream, Z_NO_FLUSH);
        std::size_t count = OUTPUT_CHUNK - stream.avail_out;
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, limit - produced));
        if (count > 0) {
            emit({reinterpret_cast<const char*>(output.get()), count});
        }
        produced += count;
        const bool starved = status == Z_BUF_ERROR && stream.avail_in == 0 && left == 0;
        if (status == Z_STREAM_END || produced == limit || starved ||
            (status != Z_OK && status != Z_BUF_ERROR)) {
            return produced;
        }
    }
}

}  // namespace

SalvagePlan plan_salvage(const ByteSource& source, const Entry& entry, DataState) {
    SalvagePlan plan;
    if ((entry.flags & ENCRYPTED_FLAG) != 0 ||
        (entry.method != STORED && entry.method != DEFLATED)) {
        return plan;
    }
    plan.rewritten = true;
    uLong crc = crc32_z(0, nullptr, 0);
    const SalvageSink add = [&crc](std::string_view bytes) {
        crc = crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
    };
    SalvagePiece piece;
    if (entry.method == STORED) {
        piece.kind = SalvagePiece::Kind::copy;
        piece.length = available(source, entry);
        plan.pieces.push_back(piece);
        plan.size = piece.length;
        write_salvage(source, entry, plan, add);
    } else {
        piece.kind = SalvagePiece::Kind::inflate;
        piece.length = inflate_prefix(source, entry, UINT64_MAX, add);
        plan.pieces.push_back(piece);
        plan.size = piece.length;
    }
    plan.crc32 = static_cast<std::uint32_t>(crc);
    plan.bytes_recovered = plan.size;
    plan.corrected = plan.size == entry.uncompressed_size && plan.crc32 == entry.crc32;
    return plan;
}

void write_salvage(const ByteSource& source, const Entry& entry, const SalvagePlan& plan,
                   const SalvageSink& sink) {
    const auto buffer = std::make_unique<char[]>(INPUT_CHUNK);
    for (const SalvagePiece& piece : plan.pieces) {
        switch (piece.kind) {
            case SalvagePiece::Kind::copy:
                for (std::uint64_t done = 0; done < piece.length;) {
                    const std::size_t count = static_cast<std::size_t>(
                        std::min<std::uint64_t>(piece.length - done, INPUT_CHUNK));
                    source.read(entry.data_offset + piece.input_bit / 8 + done, buffer.get(), count);
                    sink({buffer.get(), count});
                    done += count;
                }
                break;
            case SalvagePiece::Kind::inflate:
                inflate_prefix(source, entry, piece.length, sink);
                break;
            case SalvagePiece::Kind::zeros:
                std::fill_n(buffer.get(), INPUT_CHUNK, '\0');
                for (std::uint64_t done = 0; done < piece.length;) {
                    const std::size_t count = static_cast<std::size_t>(
                        std::min<std::uint64_t>(piece.length - done, INPUT_CHUNK));
                    sink({buffer.get(), count});
                    done += count;
                }
                break;
        }
    }
}

}  // namespace zip_repair::detail
