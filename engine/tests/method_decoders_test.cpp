#include "method_decoders.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "archive_window.h"
#include "data_check.h"
#include "inflate_backend.h"
#include "zip_builder.h"

namespace {

namespace zr = zip_repair::detail;
using zr::DataState;
using zr::DecodeEnd;

// Decodes data whole with the method's decoder, given in pieces of
// piece_size; returns how it ended and what it made.
std::pair<DecodeEnd, std::string> decode(std::uint16_t method, const std::string& data,
                                         std::size_t piece_size = 1000,
                                         const zr::Entry& entry = {}) {
    const std::unique_ptr<zr::MethodDecoder> decoder = zr::make_method_decoder(method);
    std::string out;
    std::size_t at = 0;
    const DecodeEnd end = decoder->decode(
        entry,
        [&] {
            const std::size_t count = std::min(piece_size, data.size() - at);
            const auto* piece = reinterpret_cast<const unsigned char*>(data.data()) + at;
            at += count;
            return zr::Bytes(piece, count);
        },
        [&](zr::Bytes bytes) {
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return true;
        });
    return {end, out};
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

std::string words(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    const char* const vocabulary[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
    std::string out;
    while (out.size() < size) out += vocabulary[random() % 6];
    out.resize(size);
    return out;
}

TEST(InflateBackend, CrcIsZipsCrc32InAnyPieces) {
    const std::string bytes = random_bytes(100'003, 1);
    for (std::size_t piece : {1, 7, 64, 4096, 100'003}) {
        std::uint32_t crc = 0;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const std::size_t count = std::min(piece, bytes.size() - at);
            crc = zr::crc32_update(crc, reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                                   count);
        }
        EXPECT_EQ(crc, zip_test::crc32_of(bytes)) << piece;
    }
    EXPECT_EQ(zr::crc32_update(0, nullptr, 0), 0u);
}

// The check as zlib alone gives it, the reference whatever the backend.
DataState zlib_check(const std::string& packed, const std::string& original) {
    z_stream stream{};
    inflateInit2(&stream, -MAX_WBITS);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    std::string out;
    int status = Z_OK;
    while (status == Z_OK && out.size() <= original.size()) {
        char buffer[65536];
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    if (out.size() > original.size()) return DataState::size_mismatch;
    if (status != Z_STREAM_END) return DataState::bad_deflate;
    if (out.size() != original.size()) return DataState::size_mismatch;
    return out == original ? DataState::intact : DataState::crc_mismatch;
}

// Deflate data damaged in the ways disks and transfers damage it gets the
// state zlib gives it, whichever library inflates: the backend may be
// faster, never of another opinion.
TEST(InflateBackend, DamagedDeflateGetsTheStateZlibGivesIt) {
    std::mt19937 random(7);
    std::string archive;
    std::vector<zr::Entry> entries;
    std::vector<DataState> expected;
    const std::string sources[] = {words(300'000, 2), random_bytes(70'000, 3), words(2'000, 4)};
    for (const std::string& original : sources) {
        for (int level : {1, 6, 9}) {
            const std::string packed = zip_test::raw_deflate(original, level);
            for (int damage = 0; damage < 60; ++damage) {
                std::string bad = packed;
                const std::size_t at = random() % bad.size();
                switch (damage % 4) {
                    case 0:
                        bad[at] = static_cast<char>(bad[at] ^ (1 << (random() % 8)));
                        break;
                    case 1:
                        bad.replace(at, std::min<std::size_t>(64, bad.size() - at),
                                    std::string(std::min<std::size_t>(64, bad.size() - at), '\0'));
                        break;
                    case 2:
                        bad.replace(
                            at, std::min<std::size_t>(16, bad.size() - at),
                            random_bytes(std::min<std::size_t>(16, bad.size() - at), damage));
                        break;
                    default:
                        bad.resize(at);
                }
                zr::Entry entry;
                entry.method = zr::DEFLATE_METHOD;
                entry.crc32 = zip_test::crc32_of(original);
                entry.compressed_size = bad.size();
                entry.uncompressed_size = original.size();
                entry.data_offset = archive.size();
                archive += bad;
                entries.push_back(entry);
                expected.push_back(zlib_check(bad, original));
            }
        }
    }
    const zr::MemorySource source(archive);
    const std::vector<DataState> states = zr::check_entries(source, entries, 4);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        EXPECT_EQ(states[k], expected[k]) << "case " << k << " with " << zr::inflate_backend_name();
    }
}

// Writes bits least significant first, as deflate packs them; Huffman codes
// go most significant bit first.
class BitWriter {
public:
    void bits(std::uint32_t value, int count) {
        for (int k = 0; k < count; ++k) push((value >> k) & 1);
    }
    void code(std::uint32_t value, int length) {
        for (int k = length - 1; k >= 0; --k) push((value >> k) & 1);
    }
    void align() {
        while (count_ % 8 != 0) push(0);
    }
    void bytes(const std::string& data) {
        align();
        out_ += data;
        count_ += 8 * data.size();
    }
    std::string done() {
        align();
        return out_;
    }

private:
    void push(unsigned bit) {
        if (count_ % 8 == 0) out_ += '\0';
        out_.back() = static_cast<char>(out_.back() | bit << (count_ % 8));
        ++count_;
    }
    std::string out_;
    std::size_t count_ = 0;
};

// A Deflate64 stream of what deflate cannot say: a stored block of 40,000
// bytes, then a fixed-code block with a match of 5,000 bytes 40,000 back
// (distance code 30) and one of 65,538 bytes (length code 285 with all 16
// extra bits set) 1 back.
std::string deflate64_stream(const std::string& head, bool final_block = true) {
    BitWriter out;
    out.bits(0, 1);  // not the last block
    out.bits(0, 2);  // stored
    out.align();
    out.bits(static_cast<std::uint32_t>(head.size()), 16);
    out.bits(static_cast<std::uint32_t>(head.size()) ^ 0xFFFF, 16);
    out.bytes(head);
    out.bits(final_block ? 1 : 0, 1);
    out.bits(1, 2);  // fixed codes
    // Length 5,000: code 285, base 3, extra 4,997. Codes 280-287 are 8 bits
    // from 0xC0.
    out.code(0xC0 + (285 - 280), 8);
    out.bits(4997, 16);
    out.code(30, 5);  // distance 40,000: base 32,769, 14 extra bits
    out.bits(40000 - 32769, 14);
    out.code(0xC0 + (285 - 280), 8);
    out.bits(0xFFFF, 16);  // length 65,538
    out.code(0, 5);        // distance 1
    out.code(0, 7);        // end of block: code 256, 7 bits of 0
    return out.done();
}

TEST(Deflate64, DecodesWhatOnlyDeflate64Says) {
    const std::string head = random_bytes(40'000, 5);
    const std::string expected = head + head.substr(0, 5000) + std::string(65'538, head[4999]);
    for (std::size_t piece : {1, 333, 1 << 20}) {
        EXPECT_EQ(decode(zr::DEFLATE64_METHOD, deflate64_stream(head), piece),
                  std::make_pair(DecodeEnd::stream_end, expected))
            << piece;
    }
}

TEST(Deflate64, TellsDamageFromTheEndOfItsInput) {
    const std::string head = random_bytes(40'000, 6);
    const std::string stream = deflate64_stream(head);
    const std::string text = words(200'000, 8);
    struct Row {
        const char* label;
        std::string data;
        DecodeEnd end;
    };
    const Row rows[] = {
        {"cut inside the second block", stream.substr(0, stream.size() - 3),
         DecodeEnd::input_ended},
        {"no last block", deflate64_stream(head, false), DecodeEnd::input_ended},
        {"a distance before the start", deflate64_stream(head.substr(0, 30'000)),
         DecodeEnd::invalid},
        {"block type 3", std::string("\x07", 1), DecodeEnd::invalid},
        {"stored length and complement disagree", std::string("\x01\x05\x00\x00\x00", 5),
         DecodeEnd::invalid},
        // zlib's stored blocks and literal-only codes read the same in both.
        {"zlib level 0", zip_test::raw_deflate(text, 0), DecodeEnd::stream_end},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(decode(zr::DEFLATE64_METHOD, row.data, 4096).first, row.end) << row.label;
    }
    EXPECT_EQ(decode(zr::DEFLATE64_METHOD, zip_test::raw_deflate(text, 0)).second, text);
}

// Hostile data: random bytes, and a valid stream with bytes changed at
// random, end as data or as damage, never past the buffers (run under the
// sanitizers' build) and never with more than the stream could say.
TEST(Deflate64, SurvivesDamagedAndRandomData) {
    std::mt19937 random(9);
    const std::string head = random_bytes(40'000, 10);
    const std::string stream = deflate64_stream(head);
    for (int round = 0; round < 300; ++round) {
        std::string data = round % 3 == 0 ? random_bytes(random() % 5000, round) : stream;
        for (int k = 0; round % 3 != 0 && k < 1 + round % 4; ++k) {
            data[random() % data.size()] = static_cast<char>(random());
        }
        const auto [end, out] = decode(zr::DEFLATE64_METHOD, data, 1 + random() % 4096);
        EXPECT_NE(end, DecodeEnd::stopped);
        EXPECT_LE(out.size(), data.size() * 8 * 65'538) << round;
    }
}

}  // namespace
