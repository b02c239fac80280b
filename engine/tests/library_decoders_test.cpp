// The methods decoded through libbz2, liblzma and libzstd; built only where
// the engine has them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "archive_window.h"
#include "data_check.h"
#include "library_streams.h"
#include "method_decoders.h"
#include "zip_builder.h"

namespace {

namespace zr = zip_repair::detail;
using zip_test::bzip2;
using zip_test::xz;
using zip_test::zstandard;
using zr::DataState;

// The fixed seed and the plain remainder give the same text on every platform, as the standard
// fixes the output of mt19937. The loop may overshoot by part of a word, which resize trims to the
// exact size.
std::string text(std::size_t size) {
    std::mt19937 random(11);
    const char* const vocabulary[] = {"north ", "south ", "east ", "west\n", "up ", "down "};
    std::string out;
    while (out.size() < size) out += vocabulary[random() % 6];
    out.resize(size);
    return out;
}

// ZIP's LZMA: version 9.20, the properties' size and the properties, then
// raw LZMA data with or without its end marker.
std::string zip_lzma(const std::string& data, bool end_marker) {
    lzma_options_lzma options;
    // The preset fills in all the options, so it must come before the lines that override some of
    // them.
    lzma_lzma_preset(&options, 6);
    options.dict_size = 1 << 20;
    // With the flag the encoder writes an end marker. Without it the stream does not say where it
    // ends, and a decoder has to rely on the uncompressed size recorded in the entry.
    options.ext_flags = end_marker ? LZMA_LZMA1EXT_ALLOW_EOPM : 0;
    options.ext_size_low = options.ext_size_high = 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint32_t properties_size = 0;
    lzma_properties_size(&properties_size, filters);
    std::string properties(properties_size, '\0');
    lzma_properties_encode(filters, reinterpret_cast<std::uint8_t*>(properties.data()));
    std::string out(data.size() + data.size() / 2 + 1024, '\0');
    // The encoder takes this as the position to write at and moves it forward, so it must start at
    // 0; afterwards it is the length of the raw data.
    std::size_t size = 0;
    lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                           data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &size,
                           out.size());
    out.resize(size);
    // The length 4 is given because the last byte is a NUL, which a plain literal would lose. The
    // properties' size is two bytes, low byte first: 05 00 for LZMA's five bytes.
    return std::string("\x09\x14\x05\x00", 4) + properties + out;
}

// A Zstandard frame of raw blocks (RFC 8878, 3.1.1), 262,144 bytes long
// for 262,129 bytes of data: it ends where the check's first piece of
// input does.
std::string raw_frame(const std::string& data) {
    std::string frame("\x28\xB5\x2F\xFD\xA0", 5);  // single segment, a 4-byte size
    // The content size goes in low byte first: 262,129 is 0x3FFF1, so the bytes are F1 FF 03 00.
    for (int k = 0; k < 4; ++k) frame += static_cast<char>(data.size() >> (8 * k));
    // 128 KiB is the most a Zstandard block may hold. 262,129 bytes make blocks of 131,072 and
    // 131,057, and with 9 bytes of frame header and 3 per block the frame comes to 262,144.
    for (std::size_t at = 0; at < data.size(); at += 128 * 1024) {
        const std::size_t size = std::min<std::size_t>(128 * 1024, data.size() - at);
        // Bit 0 marks the last block, bits 1 and 2 stay zero for a raw block, and the size sits
        // above them. The second block gives 131,057 * 8 + 1 = 0xFFF89, written as 89 FF 0F.
        const std::uint32_t header =
            static_cast<std::uint32_t>(size << 3) | (at + size == data.size() ? 1 : 0);
        for (int k = 0; k < 3; ++k) frame += static_cast<char>(header >> (8 * k));
        frame += data.substr(at, size);
    }
    return frame;
}

struct Method {
    const char* label;
    std::uint16_t method;
    // Copied into each entry; for LZMA it tells the decoder whether to expect an end marker, so it
    // must match what pack writes.
    std::uint16_t flags;
    std::string (*pack)(const std::string&);
};

const Method METHODS[] = {
    {"BZip2", zr::BZIP2_METHOD, 0, bzip2},
    {"XZ", zr::XZ_METHOD, 0, xz},
    {"LZMA with its end marker", zr::LZMA_METHOD, zr::LZMA_END_MARKER_FLAG,
     [](const std::string& data) { return zip_lzma(data, true); }},
    {"LZMA ending at the recorded size", zr::LZMA_METHOD, 0,
     [](const std::string& data) { return zip_lzma(data, false); }},
    {"Zstandard", zr::ZSTANDARD_METHOD, 0, zstandard},
    // Two frames, as a writer that compresses in parts puts them down.
    {"Zstandard in two frames", zr::ZSTANDARD_METHOD, 0,
     [](const std::string& data) {
         // A decoder that stopped at the first frame's end would give 100,000 of the 350,000
         // bytes, and the intact row would fail with a wrong size.
         return zstandard(data.substr(0, 100'000)) + zstandard(data.substr(100'000));
     }},
    {"Zstandard in two frames, the first ending with a piece of input", zr::ZSTANDARD_METHOD, 0,
     [](const std::string& data) {
         return raw_frame(data.substr(0, 262'129)) + zstandard(data.substr(262'129));
     }},
};

// For each method: the whole data intact, and each kind of damage named,
// whichever piece of the data it hits.
TEST(LibraryDecoders, CheckTellsIntactFromDamaged) {
    const std::string original = text(350'000);
    const std::uint32_t crc = zip_test::crc32_of(original);
    for (const Method& method : METHODS) {
        SCOPED_TRACE(method.label);
        const std::string packed = method.pack(original);
        std::string flipped = packed;
        flipped[packed.size() / 2] ^= 0x10;
        struct Row {
            std::string data;
            std::uint64_t size;
            std::uint32_t crc;
            // The states allowed, not a sequence: any one of them passes. A flipped bit may break
            // the stream, change bytes or change the length, depending on the method and on what
            // the bit encodes.
            std::vector<DataState> expected;
        };
        // The cut row records the shortened length as its compressed size, so it tests a stream
        // that ends early, not an entry that runs past the archive.
        const Row rows[] = {
            {packed, original.size(), crc, {DataState::intact}},
            {packed, original.size(), crc ^ 1, {DataState::crc_mismatch}},
            // LZMA without its marker stops at the size, where no marker
            // follows.
            {packed,
             original.size() - 1,
             crc,
             {DataState::size_mismatch, method.method == zr::LZMA_METHOD && method.flags == 0
                                            ? DataState::bad_deflate
                                            : DataState::size_mismatch}},
            {packed.substr(0, packed.size() * 2 / 3),
             original.size(),
             crc,
             {DataState::bad_deflate}},
            {flipped,
             original.size(),
             crc,
             {DataState::bad_deflate, DataState::crc_mismatch, DataState::size_mismatch}},
        };
        // The rows' data lie back to back without headers. The entries carry only the fields set
        // here, with data_offset taken before the data is appended.
        std::string archive;
        std::vector<zr::Entry> entries;
        for (const Row& row : rows) {
            zr::Entry entry;
            entry.method = method.method;
            entry.flags = method.flags;
            entry.crc32 = row.crc;
            entry.compressed_size = row.data.size();
            entry.uncompressed_size = row.size;
            entry.data_offset = archive.size();
            archive += row.data;
            entries.push_back(entry);
        }
        const zr::MemorySource source(archive);
        // All rows of a method are checked in one call on two threads, so damaged entries must not
        // disturb the intact one beside them.
        const std::vector<DataState> states = zr::check_entries(source, entries, 2);
        for (std::size_t k = 0; k < std::size(rows); ++k) {
            const auto& allowed = rows[k].expected;
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), states[k]), allowed.end())
                << "row " << k << ": " << static_cast<int>(states[k]);
        }
    }
}

}  // namespace
