#include "data_check.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "inflate_backend.h"
#include "method_decoders.h"
#include "parallel.h"

namespace zip_repair::detail {

namespace {

constexpr std::size_t INPUT_CHUNK = 256 * 1024;

// One thread's tools, reused from entry to entry.
class Checker {
public:
    explicit Checker(const ByteSource& source)
        : source_(source),
          memory_(source.in_memory()),
          input_(memory_ ? nullptr : std::make_unique<unsigned char[]>(INPUT_CHUNK)) {}

    // The CRC-32 of the last stored entry's data read whole, if it was.
    std::optional<std::uint32_t> data_crc;
    // How far the last deflated entry's decoding went, where its size is wrong.
    std::optional<DecodedBefore> decoded;

    DataState check(const Entry& entry) {
        data_crc.reset();
        decoded.reset();
        // data_offset <= size() always: it is where the header ends. Data
        // that runs into a gap in a set is cut off there, whatever follows.
        if (entry.descriptor_missing || entry.into_missing_part ||
            entry.compressed_size > source_.size() - entry.data_offset) {
            return DataState::cut_off;
        }
        if (!can_check(entry)) {
            return DataState::unchecked;
        }
        // Writers put folders and empty files down with no data at all,
        // under either method.
        if (entry.compressed_size == 0 && entry.uncompressed_size == 0 && entry.crc32 == 0) {
            return DataState::intact;
        }
        return entry.method == STORED_METHOD ? check_stored(entry) : check_decoded(entry);
    }

private:
    bool can_check(const Entry& entry) {
        return (entry.flags & ENCRYPTED_FLAG) == 0 &&
               (entry.method == STORED_METHOD || decoder(entry.method) != nullptr);
    }

    // The method's decoder, made on first use; null where the build has none.
    MethodDecoder* decoder(std::uint16_t method) {
        for (const auto& [known, made] : decoders_) {
            if (known == method) {
                return made.get();
            }
        }
        return decoders_.emplace_back(method, make_method_decoder(method)).second.get();
    }

    // The next piece of the entry's data, at most INPUT_CHUNK bytes.
    Bytes next_piece(std::uint64_t& at, std::uint64_t& left) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, INPUT_CHUNK));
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
        std::uint32_t crc = 0;
        std::uint64_t at = entry.data_offset;
        for (std::uint64_t left = entry.compressed_size; left > 0;) {
            const Bytes piece = next_piece(at, left);
            crc = crc32_update(crc, piece.data(), piece.size());
        }
        data_crc = crc;
        return crc == entry.crc32 ? DataState::intact : DataState::crc_mismatch;
    }

    DataState check_decoded(const Entry& entry) {
        std::uint32_t crc = 0;
        std::uint64_t produced = 0;
        std::uint64_t at = entry.data_offset;
        std::uint64_t left = entry.compressed_size;
        const DecodeEnd end =
            decoder(entry.method)
                ->decode(
                    entry, [&] { return left > 0 ? next_piece(at, left) : Bytes{}; },
                    [&](Bytes bytes) {
                        crc = crc32_update(crc, bytes.data(), bytes.size());
                        produced += bytes.size();
                        return produced <= entry.uncompressed_size;  // no need to decode the rest
                    });
        if (end == DecodeEnd::stopped) {
            if (entry.method == DEFLATE_METHOD) {
                // The decoder holds at most the last piece it was given.
                decoded = DecodedBefore{produced, left + INPUT_CHUNK};
            }
            return DataState::size_mismatch;
        }
        // Bytes after the stream's end are allowed.
        if (end != DecodeEnd::stream_end) {
            return DataState::bad_deflate;
        }
        if (produced != entry.uncompressed_size) {
            if (entry.method == DEFLATE_METHOD) {
                decoded = DecodedBefore{produced, 0};
            }
            return DataState::size_mismatch;
        }
        return crc == entry.crc32 ? DataState::intact : DataState::crc_mismatch;
    }

    const ByteSource& source_;
    const std::optional<std::string_view> memory_;
    const std::unique_ptr<unsigned char[]> input_;
    std::vector<std::pair<std::uint16_t, std::unique_ptr<MethodDecoder>>> decoders_;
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
                                     unsigned max_threads,
                                     std::vector<std::optional<std::uint32_t>>* data_crcs,
                                     std::vector<std::optional<DecodedBefore>>* decoded,
                                     const std::function<void(std::size_t, DataState)>& checked) {
    std::vector<DataState> states(entries.size(), DataState::unchecked);
    if (data_crcs != nullptr) {
        data_crcs->assign(entries.size(), std::nullopt);
    }
    if (decoded != nullptr) {
        decoded->assign(entries.size(), std::nullopt);
    }
    for_each_on_threads(entries.size(), max_threads, [&] {
        return [&, checker = std::make_shared<Checker>(source)](std::size_t k) {
            states[k] = checker->check(entries[k]);
            if (data_crcs != nullptr) {
                (*data_crcs)[k] = checker->data_crc;
            }
            if (decoded != nullptr) {
                (*decoded)[k] = checker->decoded;
            }
            if (checked) {
                checked(k, states[k]);
            }
        };
    });
    return states;
}

}  // namespace zip_repair::detail
