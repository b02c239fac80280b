#include "salvage_locate.h"

#include <memory>
#include <string>

#include "salvage_crc.h"

namespace zip_repair::detail {

namespace {

constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::uint64_t MIN_ZERO_RUN = 128;
constexpr std::size_t MAX_ZERO_RUNS = 256;
constexpr std::uint64_t MAX_FLIP_TRIALS = 64 * 1024;

}  // namespace

std::vector<ByteSpan> zero_runs(const ByteSource& source, std::uint64_t offset,
                                std::uint64_t size) {
    std::vector<ByteSpan> runs;
    const auto buffer = std::make_unique<char[]>(CHUNK);
    std::uint64_t run_start = 0;
    std::uint64_t run_length = 0;
    for (std::uint64_t at = 0; at < size && runs.size() < MAX_ZERO_RUNS;) {
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - at, CHUNK));
        source.read(offset + at, buffer.get(), count);
        for (std::size_t i = 0; i < count; ++i) {
            if (buffer[i] == 0) {
                if (run_length++ == 0) {
                    run_start = at + i;
                }
                continue;
            }
            if (run_length >= MIN_ZERO_RUN) {
                runs.push_back({run_start, run_start + run_length});
            }
            run_length = 0;
        }
        at += count;
    }
    if (run_length >= MIN_ZERO_RUN && runs.size() < MAX_ZERO_RUNS) {
        runs.push_back({run_start, run_start + run_length});
    }
    return runs;
}

std::optional<std::uint64_t> find_deflate_flip(BitInflater& inflater, Budget& budget,
                                               const Entry& entry, std::uint64_t end_bit,
                                               const std::array<BlockStart, 2>& starts,
                                               std::uint64_t lowest, std::uint64_t highest) {
    std::string buffer(CHUNK, '\0');
    std::uint64_t trials = 0;
    for (std::uint64_t flip = highest; flip-- > lowest && trials < MAX_FLIP_TRIALS; ++trials) {
        const BlockStart& from = flip >= starts[1].bit ? starts[1] : starts[0];
        if (from.output > entry.uncompressed_size) {
            continue;
        }
        inflater.start(from.bit, from.bit == 0 ? std::string_view{} : std::string_view{from.window},
                       end_bit, flip);
        std::uint32_t crc = from.crc;  // the output's CRC-32 so far, continued
        const std::uint64_t want = entry.uncompressed_size - from.output;
        for (;;) {
            std::size_t produced = 0;
            const auto event = inflater.next(buffer, produced);
            crc = crc32_update(crc, {buffer.data(), produced});
            if (inflater.output() > want || event == BitInflater::Event::error ||
                event == BitInflater::Event::input_end) {
                break;
            }
            if (event == BitInflater::Event::stream_end) {
                if (inflater.output() == want && crc == entry.crc32) {
                    return flip;
                }
                break;
            }
        }
        if (!budget.spend(inflater.bit() - from.bit + 8 * inflater.output())) {
            break;
        }
    }
    return std::nullopt;
}

}  // namespace zip_repair::detail
