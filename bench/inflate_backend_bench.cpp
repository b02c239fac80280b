// The inflate backend against zlib called directly, on one thread: MiB/s of
// raw inflate (of the decoded bytes) and of CRC-32, on 64 MiB of text
// deflated at level 6 and on 64 MiB of random bytes.
//
//   build-bench/bench/inflate_backend_bench [MIB]
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "inflate_backend.h"
#include "zip_builder.h"

namespace {

namespace zr = zip_repair::detail;
using Clock = std::chrono::steady_clock;

// The best of a few runs of work, in MiB/s of size bytes.
template <typename Work>
double best_rate(std::size_t size, const Work& work) {
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        work();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Dividing by 1048576.0 keeps the sum in floating point: 64 MiB in 0.05 s gives 64 / 0.05
        // = 1280 MiB/s. The maximum is kept because other load on the machine can only slow a run
        // down.
        best = std::max(best, size / 1048576.0 / seconds);
    }
    return best;
}

// Decodes all of packed and returns only the byte count: each round writes over the same 64 KiB
// buffer, so memory use stays fixed whatever the size.
std::size_t inflate_backend(const std::string& packed) {
    static zr::RawInflater inflater;
    // The inflater is static and outlives the call, so it has to drop the state of the previous
    // run first.
    inflater.reset();
    static unsigned char out[64 * 1024];
    const auto* in = reinterpret_cast<const unsigned char*>(packed.data());
    std::size_t in_size = packed.size();
    std::size_t total = 0;
    for (;;) {
        unsigned char* to = out;
        std::size_t room = sizeof out;
        const auto status = inflater.inflate(in, in_size, to, room);
        total += sizeof out - room;
        // Any status other than going ends the loop, a failure as well as the end of the stream;
        // main tells them apart by comparing the total with the expected size.
        if (status != zr::RawInflater::Status::going) return total;
    }
}

std::size_t inflate_zlib(const std::string& packed) {
    z_stream stream{};
    // Negative window bits select raw deflate, with no zlib header or checksum around the data.
    inflateInit2(&stream, -MAX_WBITS);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    // avail_in is a 32-bit count on common platforms, so packed must stay under 4 GiB.
    stream.avail_in = static_cast<uInt>(packed.size());
    static unsigned char out[64 * 1024];
    std::size_t total = 0;
    // Z_OK means more output may follow; Z_STREAM_END and every error leave the loop.
    for (int status = Z_OK; status == Z_OK;) {
        stream.next_out = out;
        stream.avail_out = sizeof out;
        status = inflate(&stream, Z_NO_FLUSH);
        total += sizeof out - stream.avail_out;
    }
    inflateEnd(&stream);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t size = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64) << 20;
    // The fixed seed gives the same data on every run, so results can be compared.
    std::mt19937 random(3);
    const char* const words[] = {"lorem ", "ipsum ", "dolor ", "sit ", "amet,\n", "consectetur "};
    std::string text;
    while (text.size() < size) text += words[random() % 6] + std::to_string(random() % 1000) + ' ';
    // The loop above may overshoot by part of its last word and number; the cut makes the size
    // exact, as the check and the rates expect.
    text.resize(size);
    std::string noise(size, '\0');
    for (char& c : noise) c = static_cast<char>(random());

    std::printf("%-22s %10s %10s %7s\n", "MiB/s, one thread", "zlib", zr::inflate_backend_name(),
                "ratio");
    for (const auto& [label, data] : {std::pair{"inflate text", &text}, {"inflate random", &noise}}) {
        const std::string packed = zip_test::raw_deflate(*data, 6);
        // One untimed pass through each decoder compares sizes, not contents, before anything is
        // measured.
        if (inflate_backend(packed) != data->size() || inflate_zlib(packed) != data->size()) {
            std::fprintf(stderr, "inflate gave the wrong size\n");
            return 1;
        }
        const double zlib = best_rate(size, [&] { inflate_zlib(packed); });
        const double backend = best_rate(size, [&] { inflate_backend(packed); });
        // A ratio above 1 means the backend is faster: 1500 against 1000 prints 1.50.
        std::printf("%-22s %10.0f %10.0f %7.2f\n", label, zlib, backend, backend / zlib);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // Writes to a volatile must be carried out, so the compiler cannot drop the checksums as
    // unused results.
    volatile std::uint32_t sink = 0;
    const double zlib = best_rate(size, [&] { sink = static_cast<std::uint32_t>(crc32_z(0, bytes, size)); });
    const double backend = best_rate(size, [&] { sink = zr::crc32_update(0, bytes, size); });
    std::printf("%-22s %10.0f %10.0f %7.2f\n", "CRC-32", zlib, backend, backend / zlib);
    return 0;
}
