/*
 * Loses part of a known text on purpose and checks how well the gap is filled. fill_lost_span
 * compresses the original so that what follows a split decodes on its own, marks the bytes just
 * before the split as lost, and traces which decoded bytes are copies of them. It then feeds the
 * window and the tail to LostSpanFiller in stream order and applies the choice. A lost byte is
 * identified throughout by its index in the 32 KiB history, which also indexes the fill's values
 * and chosen flags. The tests judge the tracing, the share of right bytes, the reported CRC-32
 * change and independence from the thread count.
 */
#include "lost_span_fill.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "zip_builder.h"

namespace zip_repair::detail {
namespace {

// Deflate copies from at most 32 KiB back, so this much history is all that a tail needs to
// decode.
constexpr std::size_t HISTORY = 32 * 1024;

// Source code as it looks: indented lines of identifiers, calls, numbers
// and comments, the identifiers drawn unevenly from a few hundred.
std::string source_code(std::size_t size, unsigned seed) {
    static const char* const parts[] = {"read",  "write", "entry", "offset", "size", "header",
                                        "block", "data",  "count", "crc",    "name", "next",
                                        "find",  "copy",  "bytes", "window"};
    std::mt19937 random(seed);
    std::vector<std::string> names;
    // Each name has one to three parts, the later ones capitalised, such as "readEntryName". The
    // parts must be lower-case ASCII for the capital to come out right.
    for (int i = 0; i < 300; ++i) {
        std::string name = parts[random() % std::size(parts)];
        for (unsigned more = random() % 3; more > 0; --more) {
            std::string part = parts[random() % std::size(parts)];
            part[0] = static_cast<char>(part[0] - 'a' + 'A');
            name += part;
        }
        names.push_back(name);
    }
    // Small indexes are by far the likeliest, with a mean near 32, so a few names recur constantly
    // while others are rare. The remainder below keeps the rare draw of 300 or more inside the
    // list.
    std::geometric_distribution<std::size_t> pick(0.03);
    const auto name = [&] { return names[pick(random) % names.size()]; };
    std::string out;
    while (out.size() < size) {
        out += std::string(4 * (1 + random() % 3), ' ');
        switch (random() % 5) {
            case 0:
                out += "const auto " + name() + " = " + name() + "(" + name() + ", " +
                       std::to_string(random() % 4096) + ");\n";
                break;
            case 1:
                out += "if (" + name() + " > " + name() + ") {\n";
                break;
            case 2:
                out += "// The " + name() + " of the " + name() + ", kept for " + name() + ".\n";
                break;
            case 3:
                out += name() + "." + name() + "(" + name() + ");\n";
                break;
            default:
                out += "return " + name() + " + " + std::to_string(random() % 100) + ";\n";
                break;
        }
    }
    // The last line usually overshoots, so the text is cut to the exact size, perhaps in the
    // middle of a line.
    out.resize(size);
    return out;
}

// Raw deflate of data, with a block boundary (byte-aligned, history kept) at
// split: the compressed bytes of what follows it.
std::string deflate_tail(std::string_view data, std::size_t split) {
    z_stream stream{};
    // Negative window bits mean raw deflate without header or checksum; 15 gives the full 32 KiB
    // window that HISTORY stands for.
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // Each run calls deflate just once, so the buffer must hold everything. The extra 64 bytes
    // leave room for the flush at the split.
    std::string out(compressBound(static_cast<uLong>(data.size())) + 64, '\0');
    // Compresses one piece, appending at total_out where the last run stopped, and returns the
    // compressed length so far, not that of the piece alone.
    const auto run = [&](std::string_view in, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        stream.avail_in = static_cast<uInt>(in.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + stream.total_out);
        stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
        deflate(&stream, flush);
        return stream.total_out;
    };
    // The sync flush ends on a byte boundary, so head is a clean place to cut, yet it keeps the
    // window, so the tail may still copy from bytes before the split. A full flush would drop that
    // history and leave no copies of lost bytes to trace.
    const std::size_t head = run(data.substr(0, split), Z_SYNC_FLUSH);
    const std::size_t total = run(data.substr(split), Z_FINISH);
    deflateEnd(&stream);
    return out.substr(head, total - head);
}

std::string inflate_against(std::string_view compressed, std::string_view history,
                            std::size_t size) {
    z_stream stream{};
    inflateInit2(&stream, -15);
    // Raw streams have no header that asks for a dictionary, so it is set before any input is
    // decoded. Copies reaching back past the tail's start then read from this history.
    inflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(history.data()),
                         static_cast<uInt>(history.size()));
    std::string out(size, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // size must be the tail's exact length: with Z_FINISH the stream has to end within this one
    // call, or the status check below fails.
    const int status = inflate(&stream, Z_FINISH);
    inflateEnd(&stream);
    EXPECT_EQ(status, Z_STREAM_END);
    return out;
}

// An entry whose output from split on decodes against the 32 KiB before it,
// of which [lost_from, split) is lost: traced, filled, and the fill applied.
struct Filled {
    std::vector<TracedByte> tail;  // the tail's traced bytes
    LostSpanFill fill;
    std::string output;            // lost bytes and their copies zero, or filled where chosen
    std::uint32_t zero_crc;        // of the output before the fill
    std::size_t unknown = 0;       // output bytes (lost and copies) without a value
    std::size_t filled = 0;        // output bytes given a value
    std::size_t filled_right = 0;  // of them, equal to the original
    std::size_t right = 0;         // lost bytes and copies equal to the original, filled or not
    std::size_t zeros_right = 0;   // of those, how many zeros would get right
};

// split must be at least HISTORY, and lost_from must lie within the HISTORY bytes before split.
// The thread count is passed to the filler as it is.
Filled fill_lost_span(const std::string& original, std::size_t split, std::size_t lost_from,
                      unsigned threads = 0) {
    const std::string tail_data = deflate_tail(original, split);
    const std::string_view history = std::string_view(original).substr(split - HISTORY, HISTORY);
    std::string lost(HISTORY, '\0');
    // Turns a position in the original into an index in the history. With split 100,000 and 4,096
    // bytes lost, the history starts at 67,232, so indexes 28,672 to 32,767 are marked.
    for (std::size_t i = lost_from - (split - HISTORY); i < HISTORY; ++i) {
        lost[i] = 1;
    }
    const TracingHistories histories = tracing_histories(history, lost);
    const std::size_t tail_size = original.size() - split;
    Filled result;
    // The tail's codes do not depend on what the history holds, so all three runs give the same
    // length and copy from the same places. Only bytes that come from lost positions can differ
    // between the outputs, which is what the tracing works from.
    trace_lost_copies(inflate_against(tail_data, histories.low, tail_size),
                      inflate_against(tail_data, histories.inverted, tail_size),
                      inflate_against(tail_data, histories.high, tail_size), result.tail);

    std::vector<TracedByte> window(HISTORY);
    for (std::size_t i = 0; i < HISTORY; ++i) {
        // A lost byte points to itself by its own index, just as its copies in the tail do; a kept
        // byte carries KNOWN and its value.
        window[i] = lost[i] != 0
                        ? TracedByte{static_cast<std::uint16_t>(i), 0}
                        : TracedByte{TracedByte::KNOWN, static_cast<std::uint8_t>(history[i])};
    }
    // Told the position of the first byte it will be given and the size of the whole output. The
    // window must be added before the tail, as the pieces carry no positions of their own.
    LostSpanFiller filler(static_cast<std::int64_t>(split - HISTORY), original.size(), threads);
    filler.add(window);
    // In pieces, as a decoding delivers them.
    for (std::size_t at = 0; at < result.tail.size(); at += 10'000) {
        filler.add(std::span(result.tail)
                       .subspan(at, std::min<std::size_t>(10'000, result.tail.size() - at)));
    }

    result.output = original;
    // Takes positions in the whole output, but only from the start of the history on; the loops
    // below begin at lost_from, which keeps to that.
    const auto traced_at = [&](std::size_t at) {
        return at < split ? window[at - (split - HISTORY)] : result.tail[at - split];
    };
    // The output starts as the original, so only bytes without a known value need zeroing: the
    // lost span and each of its copies in the tail.
    for (std::size_t at = lost_from; at < original.size(); ++at) {
        if (!traced_at(at).known()) {
            result.output[at] = '\0';
        }
    }
    result.zero_crc = zip_test::crc32_of(result.output);
    // Gets the CRC-32 of the zeroed output and that of the original, so a choice can be confirmed
    // when the change it makes leads from the first to the second.
    result.fill = filler.choose(result.zero_crc, zip_test::crc32_of(original));
    for (std::size_t at = lost_from; at < original.size(); ++at) {
        const TracedByte traced = traced_at(at);
        if (traced.known()) {
            continue;
        }
        result.zeros_right += original[at] == '\0' ? 1 : 0;
        // A byte left unfilled stays zero, so it counts as right where the original is zero. This
        // makes right comparable with zeros_right, which scores filling nothing at all.
        result.right += result.fill.chosen[traced.lost] != 0
                            ? result.fill.values[traced.lost] == original[at]
                            : original[at] == '\0';
        if (result.fill.chosen[traced.lost] == 0) {
            ++result.unknown;
            continue;
        }
        // The value is looked up by the lost byte's index, so the lost byte and all its copies get
        // the same one.
        result.output[at] = result.fill.values[traced.lost];
        ++result.filled;
        result.filled_right += result.output[at] == original[at] ? 1 : 0;
    }
    return result;
}

TEST(LostSpanFill, TracesEveryCopyOfALostByteToIt) {
    const std::string original = source_code(300'000, 3);
    const std::size_t split = 100'000;
    const Filled filled = fill_lost_span(original, split, split - 4096);
    std::size_t copies = 0;
    for (std::size_t i = 0; i < filled.tail.size(); ++i) {
        const TracedByte traced = filled.tail[i];
        if (traced.known()) {
            ASSERT_EQ(static_cast<char>(traced.value), original[split + i]) << "at " << split + i;
            continue;
        }
        ++copies;
        // Only the last 4,096 history positions were lost, so a smaller index would mean a kept
        // byte was taken for a lost one.
        ASSERT_GE(traced.lost, HISTORY - 4096)
            << "a copy of a byte that was not lost, at " << split + i;
        ASSERT_EQ(original[split - HISTORY + traced.lost], original[split + i])
            << "at " << split + i;
    }
    EXPECT_GT(copies, 4096u) << "source code copies its recent lines over and over";
}

TEST(LostSpanFill, FillsFromTheEntrysOwnBytesAndLetsTheCrcConfirm) {
    struct Case {
        const char* name;
        std::string original;
        std::size_t split;
        std::size_t lost;
        // Whether the filler should find the data worth predicting; where false, it must leave
        // every lost byte alone.
        bool predictable;
        double min_right;  // of the bytes filled; 0: filling none is right too
        bool confirmed;
    };
    // Only the 16-byte loss is expected to be confirmed by the CRC, and then every filled byte
    // must be right. The shares for the 4 KiB losses are lower bounds, not exact results.
    const std::vector<Case> cases = {
        {"source code, 4 KiB lost", source_code(400'000, 5), 150'000, 4096, true, 0.55, false},
        {"records, 4 KiB lost", zip_test::records(300'000, 11), 100'000, 4096, true, 0.75, false},
        {"records, 16 bytes lost", zip_test::records(300'000, 11), 100'000, 16, true, 1.0, true},
        // Mostly zeros, and little left to learn from: zeros get more right.
        {"records, 12 KiB lost", zip_test::records(300'000, 11), 100'000, 12 * 1024, true, 0.0,
         false},
        {"random bytes", zip_test::random_bytes(200'000, 9), 100'000, 4096, false, 0.0, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const Filled filled = fill_lost_span(row.original, row.split, row.split - row.lost);
        // Whatever is chosen, the change it makes to the CRC-32 is told
        // exactly, and it gets no fewer bytes right than zeros would.
        EXPECT_GE(filled.right, filled.zeros_right);
        // For outputs of equal length, the XOR of two CRC-32s depends only on the bits that
        // differ. The change can therefore be told without the whole output, and applying it to
        // zero_crc must give the filled output's CRC.
        EXPECT_EQ(zip_test::crc32_of(filled.output), filled.zero_crc ^ filled.fill.crc_change);
        EXPECT_EQ(filled.fill.predictable, row.predictable);
        EXPECT_EQ(filled.fill.crc_confirmed, row.confirmed);
        if (row.confirmed) {
            EXPECT_EQ(filled.output, row.original);
        }
        if (!row.predictable) {
            EXPECT_EQ(filled.fill.bytes_filled, 0u);
            EXPECT_EQ(filled.fill.crc_change, 0u);
            continue;
        }
        // Without this, a row that filled nothing would pass the share below, since 0 is at least
        // any share of 0.
        if (row.min_right > 0) {
            ASSERT_GT(filled.fill.bytes_filled, 0u);
        }
        // bytes_filled counts output bytes, copies in the tail included, so it can exceed the
        // number of bytes lost.
        EXPECT_EQ(filled.fill.bytes_filled, filled.filled);
        EXPECT_GE(static_cast<double>(filled.filled_right),
                  row.min_right * static_cast<double>(filled.fill.bytes_filled))
            << filled.filled_right << " of " << filled.fill.bytes_filled << " right, "
            << filled.unknown << " left unknown";
    }
}

TEST(LostSpanFill, ChoosesTheSameOnAnyNumberOfThreads) {
    struct Case {
        const char* name;
        std::string original;
        std::size_t split;
        std::size_t lost;
    };
    // The row near the start has split equal to HISTORY, the smallest allowed: its history begins
    // at byte 0 of the original.
    const std::vector<Case> cases = {
        {"source code, 4 KiB lost", source_code(400'000, 5), 150'000, 4096},
        {"source code, 64 bytes lost", source_code(300'000, 7), 120'000, 64},
        {"source code, near the start", source_code(200'000, 8), HISTORY, 8 * 1024},
        {"records, 4 KiB lost", zip_test::records(300'000, 11), 100'000, 4096},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const Filled alone = fill_lost_span(row.original, row.split, row.split - row.lost, 1);
        // Two empty fills would agree trivially, so the single-threaded run has to fill something
        // before the comparison means anything.
        ASSERT_GT(alone.fill.bytes_filled, 0u);
        for (const unsigned threads : {2u, 7u}) {
            const Filled shared =
                fill_lost_span(row.original, row.split, row.split - row.lost, threads);
            // Values are compared over the whole list, so entries that were not chosen must agree
            // between thread counts as well.
            EXPECT_EQ(shared.fill.values, alone.fill.values) << threads << " threads";
            EXPECT_EQ(shared.fill.chosen, alone.fill.chosen) << threads << " threads";
            EXPECT_EQ(shared.fill.bytes_filled, alone.fill.bytes_filled);
            EXPECT_EQ(shared.fill.crc_change, alone.fill.crc_change);
            EXPECT_EQ(shared.fill.crc_confirmed, alone.fill.crc_confirmed);
        }
    }
}

}  // namespace
}  // namespace zip_repair::detail
