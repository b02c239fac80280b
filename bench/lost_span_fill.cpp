// How well salvage fills in the bytes a tail copies from a lost span, on
// archives made by a real zip program: for each archive's first entry
// (deflated), each damage, the bytes that depend on the lost span (lost and
// their copies) and how many of them lie out of the fill's reach (lost
// before the 32 KiB the tail decodes against: nothing copies them), the
// bytes the fill gets right beyond what zeros get right (negative: worse
// than zeros), of those filled, of all depending and of those in reach,
// whether the CRC-32 confirmed the fill (the entry corrected exactly), and
// the time planning takes against one plain inflate of the intact entry.
//
//   lost_span_fill ARCHIVE...   (bench/lost_span_fill.sh builds and runs it)
//
// Damage: 4 KiB of zero bytes a third into the compressed data, 512 zero
// bytes 2,000 bytes in (inside the first block), and 64 zero bytes two
// thirds in (a small span, where the CRC-32 may confirm the fill).
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "salvage.h"

using namespace zip_repair::detail;

namespace {

std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t u16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint8_t>(bytes[at]) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 8;
}

std::uint32_t u32(const std::string& bytes, std::size_t at) {
    return u16(bytes, at) | u16(bytes, at + 2) << 16;
}

std::string inflate_all(const std::string& data, std::size_t size) {
    z_stream stream{};
    inflateInit2(&stream, -MAX_WBITS);
    std::string out(size, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    return out;
}

std::size_t right_bytes(const std::string& got, const std::string& original) {
    std::size_t right = 0;
    for (std::size_t i = 0; i < std::min(got.size(), original.size()); ++i) {
        right += got[i] == original[i] ? 1 : 0;
    }
    return right;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::printf(
        "| entry | size | damage | depend on the lost span | out of reach | filled | right "
        "beyond zeros, of filled | of depending | of those in reach | corrected exactly | "
        "plan / inflate |\n");
    std::printf("|---|---:|---|---:|---:|---:|---:|---:|---:|---|---:|\n");
    for (int arg = 1; arg < argc; ++arg) {
        const std::string archive = read_all(argv[arg]);
        if (archive.size() < 30 || u32(archive, 0) != 0x04034B50 || u16(archive, 8) != 8) {
            std::fprintf(stderr, "%s: not a deflated first entry\n", argv[arg]);
            continue;
        }
        Entry entry;
        entry.method = 8;
        entry.crc32 = u32(archive, 14);
        entry.compressed_size = u32(archive, 18);
        entry.uncompressed_size = u32(archive, 22);
        entry.data_offset = 30 + u16(archive, 26) + u16(archive, 28);
        const std::string data = archive.substr(entry.data_offset, entry.compressed_size);
        auto start = std::chrono::steady_clock::now();
        const std::string original = inflate_all(data, entry.uncompressed_size);
        const double inflate_time = seconds_since(start);
        const struct {
            const char* name;
            std::size_t at;
            std::size_t count;
        } damages[] = {{"4 KiB zeros at 1/3", data.size() / 3, 4096},
                       {"512 B zeros in block 1", 2000, 512},
                       {"64 B zeros at 2/3", data.size() * 2 / 3, 64}};
        for (const auto& damage : damages) {
            std::string damaged = archive;
            damaged.replace(entry.data_offset + damage.at, damage.count, damage.count, '\0');
            const MemorySource source(damaged);
            start = std::chrono::steady_clock::now();
            SalvagePlan plan = plan_salvage(source, entry, DataState::crc_mismatch);
            const double plan_time = seconds_since(start);
            std::string filled;
            write_salvage(source, entry, plan, [&](std::string_view bytes) { filled += bytes; });
            // The same plan with zeros for every lost byte, as without the fill.
            plan.fill_values.clear();
            std::string zeros;
            write_salvage(source, entry, plan, [&](std::string_view bytes) { zeros += bytes; });
            // Lost before the history the tail decodes against.
            std::uint64_t out_of_reach = 0;
            const std::uint64_t reach_from =
                plan.fill_end - std::min<std::uint64_t>(plan.fill_end, 32 * 1024);
            for (const SalvagePiece& piece : plan.pieces) {
                if (piece.kind == SalvagePiece::Kind::zeros && piece.output_offset < reach_from) {
                    out_of_reach += std::min(piece.output_offset + piece.length, reach_from) -
                                    piece.output_offset;
                }
            }
            const double gained = static_cast<double>(right_bytes(filled, original)) -
                                  static_cast<double>(right_bytes(zeros, original));
            // Corrected exactly: the fill's bytes are counted recovered, and
            // each of them is right.
            const double guessed =
                plan.corrected ? gained : static_cast<double>(plan.bytes_guessed);
            const double depending =
                plan.corrected ? gained : guessed + static_cast<double>(plan.bytes_lost);
            const auto share = [](double part, double whole) {
                return whole > 0 ? 100.0 * part / whole : 0.0;
            };
            std::printf(
                "| %s | %.1f MiB | %s | %llu | %llu | %llu | %.1f%% | %.1f%% | %.1f%% | %s | %.1f "
                "|\n",
                argv[arg], static_cast<double>(original.size()) / (1 << 20), damage.name,
                static_cast<unsigned long long>(depending),
                static_cast<unsigned long long>(out_of_reach),
                static_cast<unsigned long long>(guessed), share(gained, guessed),
                share(gained, depending),
                share(gained, depending - static_cast<double>(out_of_reach)),
                plan.corrected ? "yes" : "no", plan_time / inflate_time);
            std::fflush(stdout);
        }
    }
}
