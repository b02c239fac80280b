#include "data_check.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

#include "parallel.h"

namespace zip_repair::detail {

namespace {

constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;
constexpr std::size_t INPUT_CHUNK = 256 * 1024;
constexpr std::size_t OUTPUT_CHUNK = 64 * 1024;

// One thread's tools, reused from entry to entry.
class Checker {
public:
    explicit Checker(const ByteSource& source)
        : source_(source),
          memory_(source.in_memory()),
          input_(memory_ ? nullptr : std::make_unique<unsigned char[]>(INPUT_CHUNK)),
          output_(std::make_unique<unsigned char[]>(OUTPUT_CHUNK)) {}
    Checker(const Checker&) = delete;
    Checker& operator=(const Checker&) = delete;
    ~Checker() {
        if (inflating_) {
            inflateEnd(&stream_);
        }
    }

    DataState check(const Entry& entry) {
        // data_offset <= size() always: it is where the header ends. Data
        // that runs into a gap in a set is cut off there, whatever follows.
        if (entry.descriptor_missing || entry.into_missing_part ||
            entry.compressed_size > source_.size() - entry.data_offset) {
            return DataState::cut_off;
        }
        if ((entry.flags & ENCRYPTED_FLAG) != 0 ||
            (entry.method != STORED && entry.method != DEFLATED)) {
            return DataState::unchecked;
        }
        // Writers put folders and empty files down with no data at all,
        // under either method.
        if (entry.compressed_size == 0 && entry.uncompressed_size == 0 && entry.crc32 == 0) {
            return DataState::intact;
        }
        return entry.method == STORED ? check_stored(entry) : check_deflated(entry);
    }

private:
    // The next piece of the entry's data, at most INPUT_CHUNK bytes.
    std::basic_string_view<unsigned char> next_piece(std::uint64_t& at, std::uint64_t& left) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, INPUT_CHUNK));
        const unsigned char* piece = nullptr;
        if (memory_) {
            piece = reinterpret_cast<const unsigned char*>(memory_->data()) + at;
        } else {
            source_.read(at, reinterpret_cast<char*>(input_.get()), count);
            piece = input_.get();
        }
        at += count;
        left -= count;
        return {piece, count};
    }

    DataState check_stored(const Entry& entry) {
        if (entry.compressed_size != entry.uncompressed_size) {
            return DataState::size_mismatch;
        }
        uLong crc = crc32_z(0, nullptr, 0);
        std::uint64_t at = entry.data_offset;
        for (std::uint64_t left = entry.compressed_size; left > 0;) {
            const auto piece = next_piece(at, left);
            crc = crc32_z(crc, piece.data(), piece.size());
        }
        return crc == entry.crc32 ? DataState::intact : DataState::crc_mismatch;
    }

    DataState check_deflated(const Entry& entry) {
        if (!start_inflate()) {
            throw std::bad_alloc();
        }
        // inflateReset keeps the input fields, which may still point into
        // the previous entry.
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
        uLong crc = crc32_z(0, nullptr, 0);
        std::uint64_t produced = 0;
        std::uint64_t at = entry.data_offset;
        std::uint64_t left = entry.compressed_size;
        for (;;) {
            if (stream_.avail_in == 0 && left > 0) {
                const auto piece = next_piece(at, left);
                stream_.next_in = const_cast<Bytef*>(piece.data());  // zlib never writes to it
                stream_.avail_in = static_cast<uInt>(piece.size());
            }
            stream_.next_out = output_.get();
            stream_.avail_out = static_cast<uInt>(OUTPUT_CHUNK);
            const int status = inflate(&stream_, Z_NO_FLUSH);
            const std::size_t count = OUTPUT_CHUNK - stream_.avail_out;
            crc = crc32_z(crc, output_.get(), count);
            produced += count;
            if (produced > entry.uncompressed_size) {
                return DataState::size_mismatch;  // no need to inflate the rest
            }
            if (status == Z_STREAM_END) {
                break;  // bytes after the stream's end are allowed
            }
            // Z_BUF_ERROR with every byte given: the stream ends early.
            const bool starved = status == Z_BUF_ERROR && stream_.avail_in == 0 && left == 0;
            if ((status != Z_OK && status != Z_BUF_ERROR) || starved) {
                return DataState::bad_deflate;
            }
        }
        if (produced != entry.uncompressed_size) {
            return DataState::size_mismatch;
        }
        return crc == entry.crc32 ? DataState::intact : DataState::crc_mismatch;
    }

    bool start_inflate() {
        if (inflating_) {
            return inflateReset(&stream_) == Z_OK;
        }
        stream_ = z_stream{};
        // Raw deflate, as ZIP stores it: no zlib header or trailer.
        inflating_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
        return inflating_;
    }

    const ByteSource& source_;
    const std::optional<std::string_view> memory_;
    const std::unique_ptr<unsigned char[]> input_;
    const std::unique_ptr<unsigned char[]> output_;
    z_stream stream_{};
    bool inflating_ = false;
};

}  // namespace

const char* damage_reason(DataState state) {
    switch (state) {
        case DataState::crc_mismatch:
            return "CRC-32 mismatch";
        case DataState::size_mismatch:
            return "size mismatch";
        case DataState::bad_deflate:
            return "not valid deflate data";
        case DataState::cut_off:
            return "cut off by the end of the file";
        case DataState::intact:
        case DataState::unchecked:
            break;
    }
    return "";
}

std::vector<DataState> check_entries(const ByteSource& source, const std::vector<Entry>& entries,
                                     unsigned max_threads) {
    std::vector<DataState> states(entries.size(), DataState::unchecked);
    for_each_on_threads(entries.size(), max_threads, [&] {
        return [&, checker = std::make_shared<Checker>(source)](std::size_t k) {
            states[k] = checker->check(entries[k]);
        };
    });
    return states;
}

}  // namespace zip_repair::detail
