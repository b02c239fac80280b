#include "salvage.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "deflate_blocks.h"
#include "salvage_crc.h"
#include "salvage_locate.h"
#include "salvage_placement.h"
#include "salvage_playback.h"
#include "salvage_search.h"
#include "zip_builder.h"

namespace zip_repair::detail {
namespace {

using zip_test::random_bytes;

// Text with the repetition real text has: words drawn unevenly from a
// vocabulary of a few hundred, numbers now and then, in lines.
std::string text(std::size_t size, unsigned seed = 1) {
    static const char* const syllables[] = {"ar",  "chi", "ve", "da",  "ta",  "re", "cor", "en",
                                            "try", "blo", "ck", "str", "eam", "of", "fs",  "et",
                                            "he",  "ad",  "er", "zi",  "p",   "lo", "ca",  "l",
                                            "fi",  "le",  "na", "me",  "si",  "ze"};
    std::mt19937 random(seed);
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
        std::string word;
        for (unsigned count = 1 + random() % 3; count > 0; --count) {
            word += syllables[random() % std::size(syllables)];
        }
        words.push_back(word);
    }
    std::geometric_distribution<std::size_t> pick(0.02);
    std::string out;
    while (out.size() < size) {
        out += random() % 9 == 0 ? std::to_string(random() % 100'000)
                                 : words[pick(random) % words.size()];
        out += random() % 13 == 0 ? ".\n" : " ";
    }
    out.resize(size);
    return out;
}

// Lines of source code, short and alike, that deflate finds many matches in.
std::string code_lines(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out;
    while (out.size() < size) {
        out += "    if (entry_" + std::to_string(random() % 50) + "->field_" +
               std::to_string(random() % 30) + " == " + std::to_string(random() % 1000) +
               ") {\n        return call_" + std::to_string(random() % 40) + "(x, y);\n    }\n";
    }
    out.resize(size);
    return out;
}

std::uint32_t crc_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// The salvage of data recorded as original: the plan, and the bytes written
// from it (twice, to see that they come out the same). Planned again as a
// repair plans, with the check's CRC-32 of stored data and a scratch file
// for the bytes: the same plan, and the scratch file, where one is kept,
// holds the same bytes.
struct Salvaged {
    SalvagePlan plan;
    std::string bytes;
};

Salvaged salvage(std::string_view stored, std::string_view original, std::uint16_t method,
                 DataState state, std::uint16_t flags = 0, std::uint64_t recorded_size = UINT64_MAX,
                 std::uint64_t compressed_size = UINT64_MAX) {
    const MemorySource source(stored);
    Entry entry;
    entry.method = method;
    entry.flags = flags;
    entry.crc32 = crc_of(original);
    entry.uncompressed_size = recorded_size == UINT64_MAX ? original.size() : recorded_size;
    entry.compressed_size = compressed_size == UINT64_MAX ? stored.size() : compressed_size;
    Salvaged result;
    result.plan = plan_salvage(source, entry, state);
    std::string again;
    write_salvage(source, entry, result.plan,
                  [&](std::string_view bytes) { result.bytes += bytes; });
    write_salvage(source, entry, result.plan, [&](std::string_view bytes) { again += bytes; });
    EXPECT_EQ(again, result.bytes) << "written twice, differently";

    const zip_test::TempDir folder;
    const std::filesystem::path beside = folder.path() / "copy.zip";
    PlanAids aids;
    aids.scratch_beside = &beside;
    if (method == 0 && state == DataState::crc_mismatch && entry.compressed_size == stored.size()) {
        aids.data_crc = crc_of(stored);
    }
    const SalvagePlan recorded = plan_salvage(source, entry, state, aids);
    EXPECT_EQ(std::tie(recorded.crc32, recorded.size, recorded.corrected, recorded.bytes_recovered,
                       recorded.bytes_guessed, recorded.bytes_unverified, recorded.bytes_lost),
              std::tie(result.plan.crc32, result.plan.size, result.plan.corrected,
                       result.plan.bytes_recovered, result.plan.bytes_guessed,
                       result.plan.bytes_unverified, result.plan.bytes_lost));
    EXPECT_EQ(recorded.recovered_ranges, result.plan.recovered_ranges);
    if (recorded.scratch) {
        const std::size_t head =
            static_cast<std::size_t>(recorded.rest ? recorded.rest_at : recorded.size);
        std::string held(static_cast<std::size_t>(recorded.size), '\0');
        recorded.scratch->read(0, held.data(), head);
        if (recorded.rest) {
            recorded.rest->read(0, held.data() + head, held.size() - head);
        }
        EXPECT_EQ(held, result.bytes) << "recorded otherwise than played back";
    }
    return result;
}

// Bytes of salvaged equal to original at the same offsets, as a share of original.
double share_right(std::string_view salvaged, std::string_view original) {
    std::size_t right = 0;
    for (std::size_t i = 0; i < std::min(salvaged.size(), original.size()); ++i) {
        right += salvaged[i] == original[i] ? 1 : 0;
    }
    return static_cast<double>(right) / static_cast<double>(original.size());
}

// The bytes of all four kinds: every byte written is one of them.
std::uint64_t counted(const SalvagePlan& plan) {
    return plan.bytes_recovered + plan.bytes_guessed + plan.bytes_unverified + plan.bytes_lost;
}

std::string zeroed(std::string data, std::size_t at, std::size_t count) {
    data.replace(at, count, count, '\0');
    return data;
}

std::string flipped(std::string data, std::size_t bit) {
    data[bit / 8] = static_cast<char>(data[bit / 8] ^ (1 << (bit % 8)));
    return data;
}

// Where each block of a deflate stream starts, in bits.
std::vector<std::uint64_t> block_starts(std::string_view stored) {
    const MemorySource source(stored);
    BitInflater inflater(source, 0, stored.size());
    inflater.start(0, {}, stored.size() * 8);
    std::string out(1 << 16, '\0');
    std::vector<std::uint64_t> starts = {0};
    for (;;) {
        std::size_t produced = 0;
        const auto event = inflater.next(out, produced);
        if (event == BitInflater::Event::block_end) {
            starts.push_back(inflater.bit());
        } else if (event != BitInflater::Event::output_full) {
            EXPECT_EQ(event, BitInflater::Event::stream_end);
            return starts;
        }
    }
}

// How raw inflate ends on data: its status, message and output's size.
struct Inflated {
    int status = Z_OK;
    std::string message;
    std::size_t size = 0;
};

Inflated inflated(const std::string& data) {
    z_stream stream{};
    inflateInit2(&stream, -MAX_WBITS);
    std::string out(1 << 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    Inflated result;
    while (result.status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        result.status = inflate(&stream, Z_NO_FLUSH);
    }
    result.message = stream.msg != nullptr ? stream.msg : "";
    result.size = stream.total_out;
    inflateEnd(&stream);
    return result;
}

// The message raw inflate fails on data with; empty where it does not fail.
std::string inflate_error(const std::string& data) {
    const Inflated result = inflated(data);
    return result.status == Z_DATA_ERROR ? result.message : "";
}

// What raw inflate decodes data to, where it gets to the stream's end
// without an error; SIZE_MAX where it does not.
std::size_t size_inflated(const std::string& data) {
    const Inflated result = inflated(data);
    return result.status == Z_STREAM_END ? result.size : SIZE_MAX;
}

// The first flip from bit on, every step bits, that inflate fails on with
// the message too_far says: a match reaching before the output's start, or
// another.
std::string flip_inflate_fails_on(const std::string& s, std::size_t bit, bool too_far,
                                  std::size_t step = 1) {
    for (;; bit += step) {
        const std::string damaged = flipped(s, bit);
        const std::string error = inflate_error(damaged);
        if (!error.empty() && (error == "invalid distance too far back") == too_far) {
            return damaged;
        }
    }
}

struct DamageCase {
    const char* name;
    std::function<std::string()> original;
    std::uint16_t method;
    std::function<std::string(const std::string& stored)> damage;
    DataState state;
    bool corrected;
    double min_share;   // of the original's bytes, right and at their offsets
    double tail_share;  // the same over the last 100,000 bytes: the tail landed at its offset
    bool exact = true;  // every byte that is not a zero written for a lost one is the original's
};

const std::string& text_300k() {
    static const std::string data = text(300'000);
    return data;
}

TEST(SalvageData, DamagesOfStoredAndDeflatedData) {
    // A flip in a block's code lengths: inflate fails soon after.
    const auto flip_in_header = [](const std::string& s) {
        return flipped(s, block_starts(s).at(1) + 20);
    };
    const auto random_200k = [] { return random_bytes(200'000, 2); };
    const auto records_1500k = [] { return zip_test::records(1'500'000, 3); };
    const std::vector<DamageCase> cases = {
        {"stored, one flipped bit", text_300k, 0,
         [](const std::string& s) { return flipped(s, 123'457); }, DataState::crc_mismatch, true,
         1.0, 1.0},
        {"deflated, one flipped bit", text_300k, 8, flip_in_header, DataState::bad_deflate, true,
         1.0, 1.0},
        // Retried only until each retry falls back into step with the
        // decoding that failed; decoded on only where it gets past.
        {"deflated, a flip inflate fails on inside a block", text_300k, 8,
         [](const std::string& s) { return flip_inflate_fails_on(s, s.size() * 4, false, 89); },
         DataState::bad_deflate, true, 1.0, 1.0},
        {"deflated, a flip that makes a match reach before the start", text_300k, 8,
         [](const std::string& s) { return flip_inflate_fails_on(s, 2'000, true); },
         DataState::bad_deflate, true, 1.0, 1.0},
        // The stream then never ends: inflate runs out of data (needs more
        // input, Z_BUF_ERROR).
        {"deflated, a flip that hides the last block's end", text_300k, 8,
         [](const std::string& s) {
             for (std::size_t bit = s.size() * 8;; --bit) {
                 const std::string damaged = flipped(s, bit - 1);
                 if (inflated(damaged).status == Z_BUF_ERROR) {
                     return damaged;
                 }
             }
         },
         DataState::bad_deflate, true, 1.0, 1.0},
        // The flip hides its block's end: decoding runs on into the next
        // block's data and fails there. Retries that fall into step with
        // the true decoding end the block where it truly ends, every one
        // but the flip's with bytes wrong before it: the size the blocks
        // after give tells them apart without decoding each to the end.
        {"deflated, a flip that runs its block on into the next", text_300k, 8,
         [](const std::string& s) {
             const std::uint64_t block_end = block_starts(s).at(1);
             for (std::uint64_t bit = block_end - 2'000; bit < block_end; ++bit) {
                 const std::string damaged = flipped(s, bit);
                 const MemorySource source(damaged);
                 BitInflater inflater(source, 0, damaged.size());
                 inflater.start(0, {}, damaged.size() * 8);
                 std::string out(1 << 16, '\0');
                 BitInflater::Event event = BitInflater::Event::output_full;
                 while (event == BitInflater::Event::output_full) {
                     std::size_t produced = 0;
                     event = inflater.next(out, produced);
                 }
                 if (event == BitInflater::Event::block_end && inflater.bit() > block_end + 2'000 &&
                     !inflate_error(damaged).empty()) {
                     return damaged;
                 }
             }
             ADD_FAILURE() << "no flip runs the block on";
             return s;
         },
         DataState::bad_deflate, true, 1.0, 1.0},
        // Records code every byte value: nearly any bits decode, and many
        // retries run on as far as a flip's would. The size the rest gives
        // and the block's count of symbols tell them apart.
        {"deflated records, a flip inflate fails on a block later", records_1500k, 8,
         [](const std::string& s) { return flipped(s, 65'361); }, DataState::bad_deflate, true, 1.0,
         1.0},
        {"deflated incompressible, one flipped bit", random_200k, 8,
         [](const std::string& s) { return flipped(s, 90'001 * 8 + 5); }, DataState::crc_mismatch,
         true, 1.0, 1.0},
        {"deflated, 512 zero bytes", text_300k, 8,
         [](const std::string& s) { return zeroed(s, s.size() / 2, 512); }, DataState::crc_mismatch,
         false, 0.85, 0.8},
        {"deflated, 4 KiB zero bytes", text_300k, 8,
         [](const std::string& s) { return zeroed(s, s.size() / 3, 4096); },
         DataState::crc_mismatch, false, 0.55, 0.35},
        // The copies after each gap tell where the middle piece goes: it
        // and the tail are decoded against the bytes before them, and what
        // they copy of the lost bytes filled in.
        {"deflated, two damaged regions", text_300k, 8,
         [](const std::string& s) {
             return zeroed(zeroed(s, s.size() / 4, 512), s.size() * 3 / 5, 512);
         },
         DataState::crc_mismatch, false, 0.9, 0.9},
        {"deflated, damage in the first block", text_300k, 8,
         [](const std::string& s) { return zeroed(s, 200, 512); }, DataState::crc_mismatch, false,
         0.3, 0.3},
        {"stored, 4 KiB zero bytes", text_300k, 0,
         [](const std::string& s) { return zeroed(s, 50'000, 4096); }, DataState::crc_mismatch,
         false, 0.98, 1.0, false},
        // Zeros inside a stored block are kept as the data holds them.
        {"deflated incompressible, 4 KiB zero bytes", random_200k, 8,
         [](const std::string& s) { return zeroed(s, 70'000, 4096); }, DataState::crc_mismatch,
         false, 0.97, 1.0, false},
        // Long runs of a repeated byte deflate to zero bytes too: they are
        // decoded on, not taken for damage.
        {"deflated, zeros in the data and 512 zero bytes",
         [] { return std::string(600'000, '\0') + text(100'000); }, 8,
         [](const std::string& s) { return zeroed(s, s.size() - 8'000, 512); },
         DataState::crc_mismatch, false, 0.95, 0.5},
        {"deflated, cut off", text_300k, 8,
         [](const std::string& s) { return s.substr(0, s.size() / 2); }, DataState::cut_off, false,
         0.4, 0.0},
    };
    for (const DamageCase& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string original = row.original();
        const std::string stored = row.method == 0 ? original : zip_test::raw_deflate(original);
        const std::string damaged = row.damage(stored);
        const Salvaged result = salvage(damaged, original, row.method, row.state);
        const SalvagePlan& plan = result.plan;
        EXPECT_TRUE(plan.rewritten);
        EXPECT_EQ(result.bytes.size(), plan.size);
        EXPECT_EQ(crc_of(result.bytes), plan.crc32);
        EXPECT_EQ(counted(plan), plan.size);
        EXPECT_EQ(plan.corrected, row.corrected);
        if (row.corrected) {
            EXPECT_TRUE(result.bytes == original);
            EXPECT_EQ(plan.bytes_recovered, original.size());
            EXPECT_EQ(plan.bytes_lost, 0u);
        }
        EXPECT_GE(share_right(result.bytes, original), row.min_share);
        if (row.state == DataState::cut_off) {
            // Nothing added after what decodes: a prefix of the original.
            EXPECT_TRUE(result.bytes == original.substr(0, result.bytes.size()));
        }
        if (row.tail_share > 0) {
            ASSERT_EQ(result.bytes.size(), original.size());
            EXPECT_GE(share_right(std::string_view(result.bytes).substr(original.size() - 100'000),
                                  std::string_view(original).substr(original.size() - 100'000)),
                      row.tail_share);
        }
        if (row.exact) {
            // Every byte written from the data is the original's: the rest
            // are zeros, or among the guessed.
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < std::min(result.bytes.size(), original.size()); ++i) {
                wrong += result.bytes[i] != original[i] && result.bytes[i] != '\0' ? 1 : 0;
            }
            EXPECT_LE(wrong, plan.bytes_guessed);
            for (const SalvageRange& range : plan.recovered_ranges) {
                EXPECT_TRUE(
                    std::string_view(result.bytes).substr(range.start, range.end - range.start) ==
                    std::string_view(original).substr(range.start, range.end - range.start))
                    << "recovered [" << range.start << ", " << range.end << ") differs";
            }
            EXPECT_LE(plan.bytes_recovered,
                      static_cast<std::uint64_t>(share_right(result.bytes, original) *
                                                 static_cast<double>(original.size())) +
                          1);
        }
    }
}

// The bytes counted recovered, at the offsets recovered_ranges gives, that
// differ from the original's.
std::uint64_t wrong_recovered(const Salvaged& result, std::string_view original) {
    std::uint64_t wrong = 0;
    std::uint64_t in_ranges = 0;
    for (const SalvageRange& range : result.plan.recovered_ranges) {
        EXPECT_LE(range.end, result.bytes.size());
        in_ranges += range.end - range.start;
        for (std::uint64_t at = range.start; at < range.end && at < result.bytes.size(); ++at) {
            wrong += at >= original.size() || result.bytes[at] != original[at] ? 1 : 0;
        }
    }
    EXPECT_EQ(in_ranges, result.plan.bytes_recovered);
    return wrong;
}

// data deflated as Info-ZIP's deflate fills its blocks: a first block it
// chose to end early, after first_block bytes (unless 0), then blocks of
// 32,767 symbols (a full buffer).
std::string deflate_full_buffers(const std::string& data, std::size_t first_block) {
    z_stream stream{};
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    if (first_block > 0) {
        stream.avail_in = static_cast<uInt>(first_block);
        deflate(&stream, Z_BLOCK);
    }
    stream.avail_in = static_cast<uInt>(data.size() - first_block);
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// data deflated in blocks ended where no writer's rule ends them: after
// every 2,000 to 6,000 bytes of input.
std::string deflate_in_irregular_blocks(const std::string& data) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64 * 1024, '\0');
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    std::mt19937 random(17);
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t chunk = std::min<std::size_t>(2'000 + random() % 4'000, data.size() - at);
        stream.avail_in = static_cast<uInt>(chunk);
        at += chunk;
        deflate(&stream, at < data.size() ? Z_BLOCK : Z_FINISH);
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// The symbol count of each block of a stream inflate runs through.
std::vector<std::uint64_t> block_counts(const std::string& stored) {
    const MemorySource source(stored);
    std::vector<BlockStart> starts;
    for (const std::uint64_t bit : block_starts(stored)) {
        starts.push_back({bit, 0, 0, {}});
    }
    starts.pop_back();  // the stream's end
    Entry entry;
    entry.method = 8;
    entry.compressed_size = stored.size();
    Budget budget(stored.size());
    return irregular_blocks(source, entry, starts, stored.size() * 8, budget)->counts;
}

// data deflated in full buffers of 32,767 symbols alone, as Info-ZIP's
// deflate -1 ends every block but the last.
std::string deflate_in_full_buffers(const std::string& data) {
    return deflate_full_buffers(data, 0);
}

// Records as an executable's tables hold them: a few random bytes, a name
// now and then, and zero padding of up to 40 bytes.
std::string zero_padded_records() {
    std::mt19937 random(21);
    std::string out;
    while (out.size() < 300'000) {
        out += random_bytes(8 + random() % 24, random());
        if (random() % 3 == 0) {
            out += "symbol_" + std::to_string(random() % 5000);
        }
        out.append(1 + random() % 40, '\0');
    }
    out.resize(300'000);
    return out;
}

TEST(SalvageData, CountsEachByteByWhatIsKnownOfIt) {
    // Damage inflate runs through or notices late, in stored and deflated
    // data: whatever salvage makes of it, the bytes it counts recovered are
    // the original's at their offsets, and the four kinds add up.
    struct Row {
        const char* name;
        std::uint16_t method;
        std::function<std::string(const std::string& stored)> damage;
        DataState state;
        bool corrected;
        double min_recovered;  // of the original's size
        bool tail_placed;  // the last piece recovered at the recorded size; else nothing claimed
        std::size_t text_size = 300'000;
        std::size_t first_block = 0;  // deflated as Info-ZIP fills blocks, its first this long
        std::string (*original)() = nullptr;  // other than text
        int level = 6;
        bool head_claimed = true;  // false: nothing from the start on is counted recovered
        std::string (*deflate)(const std::string&) = nullptr;  // other than raw_deflate
    };
    const auto random_run = [](const std::string& s, std::size_t at, std::size_t count) {
        std::string damaged = s;
        damaged.replace(at, count, random_bytes(count, 11));
        return damaged;
    };
    // The first flip from the middle on (or from a sixth in, with
    // flips more, or from bit from) that inflate decodes to the end, to a size other than the
    // original's or to the same, and that leaves every block's count of
    // symbols as it was where keep_counts says so.
    const auto flip_run_through = [](bool same_size, bool keep_counts, int flips = 1,
                                     std::size_t from = 0) {
        return [=](const std::string& s) {
            const std::vector<std::uint64_t> counts = block_counts(s);
            std::string damaged = s;
            std::size_t bit = from > 0 ? from : flips == 1 ? s.size() * 4 : s.size() * 4 / 3;
            for (int done = 0; done < flips; bit += s.size() * 2) {
                for (;; ++bit) {
                    const std::string trial = flipped(damaged, bit);
                    const std::size_t size = size_inflated(trial);
                    if (size != SIZE_MAX && (size == 1'500'000) == same_size &&
                        (!keep_counts || block_counts(trial) == counts)) {
                        damaged = trial;
                        ++done;
                        break;
                    }
                }
            }
            return damaged;
        };
    };
    const std::vector<Row> rows = {
        // Retried only until each retry falls back into step: corrected
        // where the flip changes the size, keeps it, or keeps every count.
        {"deflated, a flip inflate runs through (corrected)", 8, flip_run_through(false, false),
         DataState::size_mismatch, true, 1.0, true, 1'500'000},
        {"deflated, a flip that keeps the size", 8, flip_run_through(true, false),
         DataState::crc_mismatch, true, 1.0, true, 1'500'000},
        {"deflated as Info-ZIP fills blocks, a flip that keeps every count", 8,
         flip_run_through(false, true), DataState::size_mismatch, true, 1.0, true, 1'500'000,
         5'000},
        // More blocks than the search keeps histories of at once, of counts
        // no writer's rule explains: every block is searched, a group at a
        // time.
        {"deflated in 400 blocks no rule explains, a flip inflate runs through (corrected)", 8,
         flip_run_through(false, false), DataState::size_mismatch, true, 1.0, true, 1'500'000, 0,
         nullptr, 6, true, deflate_in_irregular_blocks},
        {"deflated as Info-ZIP fills blocks, a flip in the first block it ended early", 8,
         flip_run_through(false, false, 1, 4'000), DataState::size_mismatch, true, 1.0, true,
         1'500'000, 5'000},
        // Under Info-ZIP's rule the irregular first block is sound and the
        // damage in blocks that kept their counts: nothing is vouched for.
        {"deflated as Info-ZIP fills blocks, two flips that keep every count", 8,
         flip_run_through(false, true, 2), DataState::size_mismatch, false, 0.0, false, 1'500'000,
         5'000},
        // A resumed download that skipped 16 KiB (the next file's bytes
        // then fill the recorded size), and one that wrote 16 KiB twice
        // (a streamed entry, ending at the next header): the second copy
        // left out restores it; with other damage besides it does not, and
        // the tail still ends at the recorded size.
        {"deflated, 16 KiB missing", 8,
         [](const std::string& s) {
             return s.substr(0, s.size() / 2) + s.substr(s.size() / 2 + 16'384) + "PK\3\4" +
                    random_bytes(16'380, 13);
         },
         DataState::crc_mismatch, false, 0.0, false},
        {"deflated, 16 KiB written twice (corrected)", 8,
         [](const std::string& s) {
             return s.substr(0, s.size() / 2 + 16'384) + s.substr(s.size() / 2);
         },
         DataState::crc_mismatch, true, 1.0, true},
        // Stored blocks written twice: the tail placed at the recorded size
        // restores it already, and its CRC-32 vouches for every byte.
        {"deflated incompressible, 16 KiB written twice (corrected)", 8,
         [](const std::string& s) {
             return s.substr(0, s.size() / 2 + 16'384) + s.substr(s.size() / 2);
         },
         DataState::crc_mismatch, true, 1.0, true, 300'000, 0,
         [] { return random_bytes(200'000, 2); }},
        {"deflated, 1 KiB written twice at the start (corrected)", 8,
         [](const std::string& s) { return s.substr(0, 1'024) + s; }, DataState::crc_mismatch, true,
         1.0, true},
        {"deflated, 16 KiB written twice and a zeroed run before it", 8,
         [](const std::string& s) {
             const std::string twice = s.substr(0, s.size() / 2 + 16'384) + s.substr(s.size() / 2);
             return zeroed(twice, s.size() / 4, 512);
         },
         DataState::crc_mismatch, false, 0.2, true},
        {"deflated, 16 zero bytes", 8,
         [](const std::string& s) { return zeroed(s, s.size() / 3, 16); }, DataState::crc_mismatch,
         false, 0.3, true},
        {"deflated, 4 KiB of random bytes", 8,
         [&](const std::string& s) { return random_run(s, s.size() / 3, 4096); },
         DataState::crc_mismatch, false, 0.3, true},
        // Info-ZIP's blocks vouch as zlib's do: the damage is located in
        // the block whose count it changed, the blocks after it placed.
        {"deflated in Info-ZIP's full buffers, 4 KiB of random bytes", 8,
         [&](const std::string& s) { return random_run(s, s.size() / 3, 4096); },
         DataState::crc_mismatch, false, 0.4, true, 1'500'000, 0, nullptr, 6, true,
         deflate_in_full_buffers},
        // The copies of the piece between the regions and of the tail
        // tell how the bytes lost split between the two gaps.
        {"deflated, two zeroed regions: the middle piece placed", 8,
         [](const std::string& s) {
             return zeroed(zeroed(s, s.size() / 4, 512), s.size() * 3 / 5, 512);
         },
         DataState::crc_mismatch, false, 0.8, true},
        // Matches of runs alone reach back one byte, which tells nothing:
        // the middle piece sits where the lost bits' shares say.
        {"deflated as runs, two zeroed regions: the middle piece unverified", 8,
         [](const std::string& s) {
             return zeroed(zeroed(s, s.size() / 4, 512), s.size() * 3 / 5, 512);
         },
         DataState::crc_mismatch, false, 0.2, true, 300'000, 0, nullptr, 6, true,
         [](const std::string& data) { return zip_test::raw_deflate(data, 6, Z_RLE); }},
        // Zeros over the next block's header: picked up inside the damaged
        // block, decoding went on into the next with tables nearly its own
        // and met its end, with scattered wrong bytes.
        {"deflated as runs, zeros over a block header", 8,
         [](const std::string& s) { return zeroed(s, s.size() * 3 / 5, 512); },
         DataState::crc_mismatch, false, 0.5, true, 300'000, 0, nullptr, 6, true,
         [](const std::string& data) { return zip_test::raw_deflate(data, 6, Z_RLE); }},
        {"deflated as literals alone, zeros over a block header", 8,
         [](const std::string& s) { return zeroed(s, s.size() * 3 / 5, 512); },
         DataState::crc_mismatch, false, 0.5, true, 300'000, 0, nullptr, 6, true,
         [](const std::string& data) { return zip_test::raw_deflate(data, 6, Z_HUFFMAN_ONLY); }},
        // Picked up inside the damaged block at a bit between the data's
        // own symbols, the tail began with garbage that passed for data and
        // was copied on through the rest.
        {"deflated source code, 512 zero bytes in the first block", 8,
         [](const std::string& s) { return zeroed(s, 1'650, 512); }, DataState::crc_mismatch, false,
         0.5, true, 300'000, 0, [] { return code_lines(300'000, 6); }, 9},
        // Inflate fails inside the first block: nothing says where the
        // damage began, so what came before the failure is not claimed; the
        // flip search that finds nothing leaves the search for the tail its
        // budget.
        {"deflated, garbage in the first block that inflate fails on", 8,
         [&](const std::string& s) { return random_run(s, 3'000, 64); }, DataState::bad_deflate,
         false, 0.1, true, 300'000, 0, nullptr, 6, false},
        // Zeros inside a stored block of deflate data locate the damage as
        // in a stored entry.
        {"deflated incompressible, a zeroed run in a stored block located", 8,
         [](const std::string& s) { return zeroed(s, 70'000, 600); }, DataState::crc_mismatch,
         false, 0.99, true, 300'000, 0, [] { return random_bytes(200'000, 2); }},
        // Two regions in stored blocks, which keep their lengths: the piece
        // between them sits where it belongs, and is recovered with the rest.
        {"deflated incompressible, two zeroed regions: the middle piece placed", 8,
         [](const std::string& s) { return zeroed(zeroed(s, 40'000, 512), 130'000, 512); },
         DataState::crc_mismatch, false, 0.99, true, 300'000, 0,
         [] { return random_bytes(200'000, 2); }},
        {"stored, a zeroed run located", 0,
         [](const std::string& s) { return zeroed(s, 50'000, 600); }, DataState::crc_mismatch,
         false, 0.99, true},
        // A run shorter than 64 bytes is located where the data's own
        // statistics make it improbable: in random bytes, 16 zeros.
        {"deflated incompressible, 16 zero bytes in a stored block located", 8,
         [](const std::string& s) { return zeroed(s, 70'000, 16); }, DataState::crc_mismatch, false,
         0.99, true, 300'000, 0, [] { return random_bytes(200'000, 2); }},
        {"stored random bytes, 16 zero bytes located", 0,
         [](const std::string& s) { return zeroed(s, 50'000, 16); }, DataState::crc_mismatch, false,
         0.99, true, 300'000, 0, [] { return random_bytes(200'000, 2); }},
        // Records padded with zeros, as executables are: their short zero
        // runs are the data's own, and the damage elsewhere stays unlocated.
        {"stored records with zero padding, two flipped bits nothing locates", 0,
         [](const std::string& s) {
             std::string damaged = s;
             for (const std::size_t bit : {8'003u, 900'001u}) {
                 damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
             }
             return damaged;
         },
         DataState::crc_mismatch, false, 0.0, false, 300'000, 0, zero_padded_records},
        // 16 zeros in a Huffman block decode as one code over and over,
        // which no writer's matcher codes: located even where the block
        // keeps its count of symbols.
        {"deflated, 16 zero bytes that keep every block's count", 8,
         [](const std::string& s) {
             const std::vector<std::uint64_t> counts = block_counts(s);
             for (std::size_t at = s.size() / 3;; ++at) {
                 const std::string damaged = zeroed(s, at, 16);
                 if (size_inflated(damaged) != SIZE_MAX && block_counts(damaged) == counts) {
                     return damaged;
                 }
             }
         },
         DataState::crc_mismatch, false, 0.5, true, 1'500'000},
        {"stored, three flipped bits nothing locates", 0,
         [](const std::string& s) {
             std::string damaged = s;
             for (const std::size_t bit : {8'000u, 9'001u, 140'000u}) {
                 damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
             }
             return damaged;
         },
         DataState::crc_mismatch, false, 0.0, false},
        {"stored, one flipped bit", 0, [](const std::string& s) { return flipped(s, 123'457); },
         DataState::crc_mismatch, true, 1.0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string original = row.original               ? row.original()
                                     : row.text_size == 300'000 ? text_300k()
                                                                : text(row.text_size, 12);
        const std::string stored = row.method == 0 ? original
                                   : row.deflate   ? row.deflate(original)
                                   : row.first_block > 0
                                       ? deflate_full_buffers(original, row.first_block)
                                       : zip_test::raw_deflate(original, row.level);
        const Salvaged result = salvage(row.damage(stored), original, row.method, row.state);
        const SalvagePlan& plan = result.plan;
        EXPECT_EQ(counted(plan), plan.size);
        EXPECT_EQ(plan.corrected, row.corrected);
        if (row.corrected) {
            EXPECT_TRUE(result.bytes == original);
            EXPECT_EQ(plan.bytes_recovered, original.size());
            EXPECT_EQ(plan.bytes_guessed + plan.bytes_unverified + plan.bytes_lost, 0u);
        }
        EXPECT_LE(wrong_recovered(result, original), original.size() / 1000);
        EXPECT_GE(static_cast<double>(plan.bytes_recovered), row.min_recovered * original.size());
        if (row.tail_placed) {
            ASSERT_EQ(plan.size, original.size());
            // Placed at the recorded size: some of the last bytes recovered
            // (in text most of the others copy lost ones).
            std::uint64_t in_tail = 0;
            for (const SalvageRange& range : plan.recovered_ranges) {
                const std::uint64_t from =
                    std::max<std::uint64_t>(range.start, original.size() - 50'000);
                in_tail += range.end > from ? range.end - from : 0;
            }
            EXPECT_GT(in_tail, 0u);
            ASSERT_FALSE(plan.recovered_ranges.empty());
            EXPECT_EQ(plan.recovered_ranges.back().end, original.size());
            EXPECT_EQ(plan.recovered_ranges.front().start == 0, row.head_claimed);
        } else if (row.first_block > 0) {
            EXPECT_EQ(plan.bytes_recovered, 0u);  // the block taken for damaged is lost
        } else {
            EXPECT_EQ(plan.bytes_recovered, 0u);
            EXPECT_EQ(plan.bytes_unverified, plan.size);
        }
    }
}

TEST(SalvageLocate, ABlockWhoseSymbolsDoNotDecodeIsDamaged) {
    // A start that inflate passed where no Huffman block can be read (here
    // the reserved block type) is damage; a stored block is not.
    const std::string original = text(200'000, 8) + random_bytes(60'000, 9) + text(100'000, 10);
    std::string stored = zip_test::raw_deflate(original);
    std::vector<std::uint64_t> bits = block_starts(stored);
    bits.pop_back();  // the stream's end
    const auto is_stored = [&](std::uint64_t bit) {
        return ((static_cast<unsigned char>(stored[(bit + 1) / 8]) |
                 static_cast<unsigned>(static_cast<unsigned char>(stored[(bit + 1) / 8 + 1]))
                     << 8) >>
                    ((bit + 1) % 8) &
                3) == 0;
    };
    const auto any_stored = std::find_if(bits.begin(), bits.end(), is_stored);
    ASSERT_NE(any_stored, bits.end());
    const auto huffman = std::find_if(bits.begin() + 1, bits.end(),
                                      [&](std::uint64_t bit) { return !is_stored(bit); });
    ASSERT_NE(huffman, bits.end());
    for (const std::uint64_t bit : {*huffman + 1, *huffman + 2}) {
        stored[bit / 8] = static_cast<char>(stored[bit / 8] | 1 << (bit % 8));
    }
    const MemorySource source(stored);
    std::vector<BlockStart> starts;
    for (const std::uint64_t bit : bits) {
        starts.push_back({bit, 0, 0, {}});
    }
    Entry entry;
    entry.method = 8;
    entry.compressed_size = stored.size();
    Budget budget(stored.size());
    const auto blocks = irregular_blocks(source, entry, starts, stored.size() * 8, budget);
    ASSERT_TRUE(blocks);
    const auto damaged = [&](std::size_t j) {
        return std::find(blocks->damaged.begin(), blocks->damaged.end(), j) !=
               blocks->damaged.end();
    };
    EXPECT_TRUE(damaged(static_cast<std::size_t>(huffman - bits.begin())));
    EXPECT_FALSE(damaged(static_cast<std::size_t>(any_stored - bits.begin())));
}

TEST(SalvageLocate, TheWritersRulesSayWhichBlockCountsAreRegular) {
    // zlib's one count; Info-ZIP's full buffer and whole 4,096s below it
    // with fewer matches than half; both where no rule shows. Only a rule
    // shown, or one full buffer, vouches; Info-ZIP's not where its first
    // block is irregular but no longer than a full buffer.
    IrregularBlocks zlib;
    zlib.shown = zlib.one_count = true;
    zlib.regular_count = ZLIB_FULL_BLOCK;
    IrregularBlocks info_zip = zlib;
    info_zip.one_count = false;
    info_zip.regular_count = 4'096;
    IrregularBlocks info_zip_fast = zlib;  // -1: full buffers alone
    info_zip_fast.regular_count = INFO_ZIP_FULL_BLOCK;
    IrregularBlocks none;
    struct Row {
        const IrregularBlocks& blocks;
        std::uint64_t count;
        std::uint64_t matches;
        bool regular;
    };
    const Row rows[] = {
        {zlib, 16'383, 9'000, true},
        {zlib, 16'384, 0, false},
        {zlib, 32'767, 0, false},
        {zlib, 8'192, 0, false},
        {info_zip, 32'767, 20'000, true},
        {info_zip, 4'096, 2'047, true},
        {info_zip, 4'096, 2'048, false},
        {info_zip, 28'672, 0, true},
        {info_zip, 32'768, 0, false},
        {info_zip, 4'095, 0, false},
        {info_zip, 16'383, 0, false},
        {info_zip_fast, 12'288, 100, true},
        {info_zip_fast, 32'766, 0, false},
        {none, 16'383, 0, true},
        {none, 8'192, 0, true},
        {none, 8'192, 4'096, false},
        {none, 11'264, 0, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.blocks.regular(row.count, row.matches), row.regular)
            << row.count << " symbols, " << row.matches << " matches";
    }
    EXPECT_TRUE(zlib.vouches());
    EXPECT_TRUE(info_zip.vouches());
    EXPECT_TRUE(info_zip_fast.vouches());
    EXPECT_FALSE(none.vouches());
    info_zip.damaged = {0, 5};
    info_zip.counts = {5'000, 4'096};  // perhaps ended early, after a first write
    zlib.damaged = {0, 5};
    EXPECT_FALSE(info_zip.vouches());
    EXPECT_TRUE(zlib.vouches());
    info_zip.counts = {32'810, 4'096};  // more than a full buffer: no early end
    EXPECT_TRUE(info_zip.vouches());
    info_zip.damaged = {3};
    EXPECT_TRUE(info_zip.vouches());
    none.one_writer = true;  // too few blocks, one of them a full buffer
    EXPECT_TRUE(none.vouches());
}

// Long stored data is scanned in pieces on threads and joined: a run across
// a join, a piece that is all one run, and short runs either side of a join
// that add up to one long enough must come out as one scan finds them.
TEST(SalvageLocate, RunsScannedInPiecesAreTheRunsOfOneScan) {
    std::mt19937 random(7);
    std::string data(9 * 1024 * 1024 + 100, '\0');
    for (char& byte : data) {
        byte = static_cast<char>(random());
    }
    constexpr std::size_t PIECE = 4 * 1024 * 1024;
    std::fill_n(data.begin() + PIECE - 10, 30, 'z');     // 30 across the first join
    std::fill_n(data.begin() + 2 * PIECE - 9, 9, '\0');  // 9 + 9 across the second
    std::fill_n(data.begin() + 2 * PIECE, 9, '\0');
    std::fill_n(data.begin() + 100, 20, ' ');
    std::fill_n(data.begin() + 3 * 1024 * 1024, 4096, '\0');
    const MemorySource source(data);
    RepeatedByteRuns whole;
    whole.add(0, data);
    const auto expected = whole.located();
    const auto runs = repeated_byte_runs(source, 0, data.size());
    ASSERT_EQ(runs.size(), expected.size());
    ASSERT_EQ(runs.size(), 4u);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].from, expected[i].from);
        EXPECT_EQ(runs[i].to, expected[i].to);
        EXPECT_EQ(runs[i].value, expected[i].value);
    }
    EXPECT_EQ(runs[2].from, PIECE - 10);
    EXPECT_EQ(runs[3].to, 2 * PIECE + 9);

    // Pieces joined by hand, one of them a single run, give what one scan gives.
    const std::string one_run(5000, 'q');
    std::string head = data.substr(0, 1000);
    std::string tail = data.substr(1000, 2000);
    head.back() = 'a';
    tail.front() = 'b';
    const std::string pieces[] = {head + std::string(10, 'q'), one_run,
                                  std::string(10, 'q') + tail};
    RepeatedByteRuns joined;
    RepeatedByteRuns all;
    std::uint64_t at = 0;
    for (const std::string& piece : pieces) {
        RepeatedByteRuns part;
        part.add(at, piece);
        joined.append(std::move(part));
        all.add(at, piece);
        at += piece.size();
    }
    const auto joined_runs = joined.located();
    const auto all_runs = all.located();
    ASSERT_EQ(joined_runs.size(), all_runs.size());
    for (std::size_t i = 0; i < joined_runs.size(); ++i) {
        EXPECT_EQ(joined_runs[i].from, all_runs[i].from);
        EXPECT_EQ(joined_runs[i].to, all_runs[i].to);
    }
    ASSERT_FALSE(all_runs.empty());
    EXPECT_EQ(all_runs.back().to - all_runs.back().from, 5020u);
}

// Zero runs as a byte-by-byte count finds them, wherever they lie against
// the pieces the data is read in: at the start and end, across a piece's
// end, ending just at one, and one byte short of the shortest taken.
TEST(SalvageLocate, ZeroRunsAreFoundWhereverTheyLie) {
    constexpr std::size_t PIECE = 64 * 1024;
    std::string data(3 * PIECE + 77, 'x');
    const std::pair<std::size_t, std::size_t> runs[] = {{0, 20},
                                                        {PIECE - 10, 30},
                                                        {2 * PIECE - 16, 16},
                                                        {2 * PIECE + 100, 15},
                                                        {2 * PIECE + 200, 1},
                                                        {3 * PIECE + 77 - 40, 40}};
    for (const auto& [from, length] : runs) {
        std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(from), length, '\0');
    }
    const MemorySource source(data);
    for (const std::uint64_t min_length : {std::uint64_t{1}, std::uint64_t{16}}) {
        SCOPED_TRACE(min_length);
        std::vector<ByteSpan> expected;
        for (const auto& [from, length] : runs) {
            if (length >= min_length) {
                expected.push_back({from, from + length});
            }
        }
        const std::vector<ByteSpan> found = zero_runs(source, 0, data.size(), min_length);
        ASSERT_EQ(found.size(), expected.size());
        for (std::size_t k = 0; k < found.size(); ++k) {
            EXPECT_EQ(found[k].from, expected[k].from);
            EXPECT_EQ(found[k].to, expected[k].to);
        }
    }
}

TEST(SalvageLocate, ZerosDecodingToOneCodeRepeatedAreDamageWhereTheWriterNeverRepeats) {
    // A matcher's stream never repeats a literal four times or a match
    // twice: 16 zeros inside it are damage. A stream of literals alone
    // (zlib's Huffman-only strategy) repeats them in its own data: the same
    // zeros tell nothing there.
    struct Case {
        const char* name;
        std::string original;
        int strategy;
        bool located;
    };
    const std::vector<Case> cases = {
        {"matches", text(400'000, 3), Z_DEFAULT_STRATEGY, true},
        {"literals alone", code_lines(400'000, 4), Z_HUFFMAN_ONLY, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        z_stream stream{};
        deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, row.strategy);
        std::string stored(deflateBound(&stream, static_cast<uLong>(row.original.size())), '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.original.data()));
        stream.avail_in = static_cast<uInt>(row.original.size());
        stream.next_out = reinterpret_cast<Bytef*>(stored.data());
        stream.avail_out = static_cast<uInt>(stored.size());
        ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
        stored.resize(stream.total_out);
        deflateEnd(&stream);
        std::string damaged;
        std::size_t at = stored.size() / 3;
        while (size_inflated(damaged = zeroed(stored, at, 16)) == SIZE_MAX) {
            ++at;
        }
        std::vector<BlockStart> starts;
        for (const std::uint64_t bit : block_starts(damaged)) {
            starts.push_back({bit, 0, 0, {}});
        }
        starts.pop_back();  // the stream's end
        const MemorySource source(damaged);
        Entry entry;
        entry.method = 8;
        entry.compressed_size = damaged.size();
        Budget budget(damaged.size());
        const std::vector<ByteSpan> runs = zero_runs(source, 0, damaged.size(), SHORT_ZERO_RUN);
        ASSERT_FALSE(runs.empty());
        const std::vector<ByteSpan> located =
            zero_runs_decoding_as_damage(source, entry, starts, damaged.size() * 8, runs, budget);
        EXPECT_EQ(!located.empty(), row.located);
        for (const ByteSpan& run : located) {
            EXPECT_TRUE(run.from <= at && run.to >= at + 16);
        }
    }
}

TEST(SalvageData, AnyDamageGivesTheBytesItsPlanPromises) {
    // Garbage, zeros, flips and cuts anywhere, alone and together: whatever
    // comes out, the bytes written are the plan's in size and CRC-32, and
    // every count adds up. Small blocks (level 1, short input) so that the
    // damage falls on headers too.
    std::mt19937 random(3);
    const std::string original = text(60'000, 4) + random_bytes(8'000, 5) + text(30'000, 6);
    const std::string stored = zip_test::raw_deflate(original, 1);
    for (int round = 0; round < 60; ++round) {
        std::string damaged = stored;
        for (int hurt = 0; hurt <= round % 3; ++hurt) {
            const std::size_t at = random() % damaged.size();
            const std::size_t count =
                std::min<std::size_t>(1 + random() % 2000, damaged.size() - at);
            switch (random() % 4) {
                case 0:
                    damaged = flipped(damaged, at * 8 + random() % 8);
                    break;
                case 1:
                    damaged = zeroed(damaged, at, count);
                    break;
                case 2:
                    for (std::size_t i = at; i < at + count; ++i) {
                        damaged[i] = static_cast<char>(random());
                    }
                    break;
                default:
                    damaged.resize(std::max<std::size_t>(at, 1));
                    break;
            }
        }
        SCOPED_TRACE(round);
        const Salvaged result =
            salvage(damaged, original, 8, DataState::crc_mismatch, 0, UINT64_MAX, stored.size());
        EXPECT_EQ(result.bytes.size(), result.plan.size);
        EXPECT_EQ(crc_of(result.bytes), result.plan.crc32);
        EXPECT_EQ(counted(result.plan), result.plan.size);
        EXPECT_EQ(result.plan.corrected, result.bytes == original);
    }
}

TEST(SalvageData, BlocksBeforeTheOneInflateFailsInAreRecovered) {
    // Garbage in a later block that inflate fails on: every block before
    // the damaged one, the last of them too, is sound under zlib's rule and
    // counted recovered; what was decoded of the damaged block before the
    // damage is written as decoded, at its offsets, but counted unverified
    // (nothing says where in the block the damage begins).
    const std::string original = text(300'000, 3);
    const std::string stored = zip_test::raw_deflate(original);
    const std::vector<std::uint64_t> starts = block_starts(stored);
    ASSERT_GE(starts.size(), 4u);
    // Each block start's output, from the decoding of the sound data.
    std::vector<std::uint64_t> outputs;
    {
        const MemorySource source(stored);
        BitInflater inflater(source, 0, stored.size());
        inflater.start(0, {}, stored.size() * 8);
        std::string buffer(1 << 16, '\0');
        outputs.push_back(0);
        for (std::size_t produced = 0;;) {
            const auto event = inflater.next(buffer, produced);
            if (event == BitInflater::Event::block_end) {
                outputs.push_back(inflater.output());
            } else if (event != BitInflater::Event::output_full) {
                break;
            }
        }
    }
    const std::size_t damaged_block = starts.size() - 2;
    std::size_t tried = 0;
    for (unsigned seed = 1; seed < 200 && tried < 3; ++seed) {
        std::string damaged = stored;
        const std::size_t at = static_cast<std::size_t>(
            (starts[damaged_block] + starts[damaged_block + 1]) / 16 + seed * 37);
        damaged.replace(at, 4096, random_bytes(4096, seed));
        if (inflate_error(damaged).empty()) {
            continue;  // inflate ran through this damage
        }
        ++tried;
        SCOPED_TRACE(seed);
        const Salvaged result = salvage(damaged, original, 8, DataState::bad_deflate);
        EXPECT_GE(result.plan.bytes_recovered, outputs[damaged_block]);
        EXPECT_LE(wrong_recovered(result, original), original.size() / 1000);
        // What the sound data gives before the damage, less what inflate
        // holds back in its bit buffer.
        const std::size_t before_damage = inflated(stored.substr(0, at)).size - 300;
        ASSERT_GT(before_damage, outputs[damaged_block]);
        EXPECT_EQ(
            result.bytes.substr(outputs[damaged_block], before_damage - outputs[damaged_block]),
            original.substr(outputs[damaged_block], before_damage - outputs[damaged_block]));
        EXPECT_GE(result.plan.bytes_unverified, before_damage - outputs[damaged_block]);
    }
    EXPECT_GT(tried, 0u);
}

TEST(SalvageData, DamageEarlyInTheOnlyBlockKeepsWhatAReaderKeeps) {
    // Inflate fails inside the stream's only block and nothing after it can
    // be decoded again: the salvage still holds what inflate gave before the
    // failure, as general readers do, rather than nothing; but nothing
    // located the damage, which may begin before the failure, so none of it
    // is counted recovered.
    const std::string original = text(40'000, 7);
    const std::string stored = zip_test::raw_deflate(original);
    ASSERT_EQ(block_starts(stored).size(), 1u);
    for (const std::size_t at : {stored.size() / 8, stored.size() / 4, stored.size() / 2}) {
        SCOPED_TRACE(at);
        std::string damaged = stored;
        damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
        damaged[at + 1] = static_cast<char>(damaged[at + 1] ^ 0x55);
        std::string read;
        z_stream stream{};
        ASSERT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
        std::string out(original.size() * 2, '\0');
        stream.next_in = reinterpret_cast<Bytef*>(damaged.data());
        stream.avail_in = static_cast<uInt>(damaged.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        const int status = inflate(&stream, Z_FINISH);
        read = out.substr(0, stream.total_out);
        inflateEnd(&stream);
        if (status != Z_DATA_ERROR) {
            continue;  // inflate ran through this damage
        }
        const auto right_from_start = [&](std::string_view bytes) {
            std::size_t k = 0;
            while (k < bytes.size() && k < original.size() && bytes[k] == original[k]) {
                ++k;
            }
            return k;
        };
        const Salvaged result = salvage(damaged, original, 8, DataState::bad_deflate);
        EXPECT_GE(right_from_start(result.bytes), right_from_start(read));
        EXPECT_EQ(result.plan.bytes_recovered, 0u);
        EXPECT_GE(result.plan.bytes_unverified, right_from_start(read));
    }
}

TEST(SalvageData, StreamedEntryCutOffKeepsWhatDecodes) {
    // Sizes and CRC-32 unknown (a descriptor that never came), the data taken
    // to the end of the file.
    const std::string original = text(100'000, 5);
    const std::string stored = zip_test::raw_deflate(original).substr(0, 20'000);
    const MemorySource source(stored);
    Entry entry;
    entry.method = 8;
    entry.flags = DATA_DESCRIPTOR_FLAG;
    entry.compressed_size = stored.size();
    const SalvagePlan plan = plan_salvage(source, entry, DataState::cut_off);
    std::string bytes;
    write_salvage(source, entry, plan, [&](std::string_view piece) { bytes += piece; });
    EXPECT_TRUE(plan.rewritten);
    EXPECT_FALSE(plan.corrected);
    EXPECT_GT(bytes.size(), 40'000u);
    EXPECT_TRUE(bytes == original.substr(0, bytes.size()));
    EXPECT_EQ(plan.bytes_recovered, bytes.size());
    EXPECT_EQ(crc_of(bytes), plan.crc32);
}

TEST(SalvageData, EncryptedAndOtherMethodsAreNeverRewritten) {
    const std::string data = random_bytes(1000, 2);
    EXPECT_FALSE(salvage(data, data, 0, DataState::crc_mismatch, ENCRYPTED_FLAG).plan.rewritten);
    EXPECT_FALSE(salvage(data, data, 8, DataState::bad_deflate, ENCRYPTED_FLAG).plan.rewritten);
    EXPECT_FALSE(salvage(data, data, 98, DataState::crc_mismatch).plan.rewritten);
}

TEST(SalvageData, FillsInWhatTheTailCopiesFromLostBytes) {
    // A tail placed exactly after lost bytes copies some of them: their
    // copies are filled in from the entry's own bytes and counted guessed,
    // right more often than zeros are. Bytes no model predicts are not
    // guessed. (The CRC-32 confirming a fill is the fill's own test.)
    struct Case {
        const char* name;
        std::string original;
        std::size_t at;
        std::size_t count;
        bool guessed;
        bool corrected;
    };
    const std::vector<Case> cases = {
        {"text, damage in the first block", text(300'000, 3), 200, 512, true, false},
        {"random bytes", random_bytes(200'000, 5), 50'000, 4096, false, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string damaged = zeroed(zip_test::raw_deflate(row.original), row.at, row.count);
        const Salvaged result = salvage(damaged, row.original, 8, DataState::crc_mismatch);
        EXPECT_EQ(result.plan.corrected, row.corrected);
        EXPECT_EQ(result.plan.corrected, result.bytes == row.original);
        if (row.corrected) {
            EXPECT_EQ(result.plan.bytes_recovered, row.original.size());
            continue;
        }
        EXPECT_EQ(result.plan.bytes_guessed > 0, row.guessed);
        // The same plan with zeros for every lost byte and copy.
        SalvagePlan zeros = result.plan;
        zeros.fill_values.clear();
        const MemorySource source(damaged);
        Entry entry;
        entry.method = 8;
        entry.compressed_size = damaged.size();
        std::string unfilled;
        write_salvage(source, entry, zeros, [&](std::string_view bytes) { unfilled += bytes; });
        if (row.guessed) {
            EXPECT_GT(share_right(result.bytes, row.original),
                      share_right(unfilled, row.original) + 0.01);
        } else {
            EXPECT_EQ(result.bytes, unfilled);
        }
    }
}

TEST(SalvagePlacement, PinsTheFirstPieceAndATailEndingAtTheRecordedSize) {
    // (output offset, length, zeros or decoded, kind) of each piece placed.
    using Placed = std::tuple<std::uint64_t, std::uint64_t, bool, ByteKind>;
    const auto R = ByteKind::recovered;
    const auto U = ByteKind::unverified;
    const auto L = ByteKind::lost;
    const DecodedPiece head{0, NO_BIT, 800, 300, 0, 800};
    const auto after = [](std::uint64_t start, std::uint64_t length, std::uint64_t lost) {
        return DecodedPiece{start, NO_BIT, 8'000, length, lost, 1'000};
    };
    const auto pinned = [](DecodedPiece piece, std::uint64_t lost_output) {
        piece.lost_output = lost_output;
        return piece;
    };
    struct Row {
        const char* name;
        std::vector<DecodedPiece> decoded;
        PlacementFacts facts;
        std::vector<Placed> placed;
        bool tail_history_known = false;
    };
    const std::vector<Row> rows = {
        {"a tail ending the stream ends at the recorded size",
         {head, after(1'600, 500, 800)},
         {1'000, true, true},
         {{0, 300, false, R}, {300, 200, true, L}, {500, 500, false, R}},
         true},
        {"a tail that does not end the stream sits where the bits lost say",
         {head, after(1'600, 500, 800)},
         {1'000, true, false},
         {{0, 300, false, R}, {300, 355, true, L}, {655, 500, false, U}}},
        {"a middle piece sits where its gaps' shares say",
         {head, after(1'200, 100, 400), after(2'000, 400, 400)},
         {1'000, true, true},
         {{0, 300, false, R},
          {300, 100, true, L},
          {400, 100, false, U},
          {500, 100, true, L},
          {600, 400, false, R}}},
        // The copies of the pieces after the first gap pin it: the last
        // takes what is left, and each piece is decoded against the bytes
        // before it.
        {"a middle piece after a pinned gap sits where it belongs",
         {head, pinned(after(1'200, 100, 400), 150), after(2'000, 400, 400)},
         {1'000, true, true},
         {{0, 300, false, R},
          {300, 150, true, L},
          {450, 100, false, R},
          {550, 50, true, L},
          {600, 400, false, R}},
         true},
        {"a pinned gap longer than the bytes missing is not trusted",
         {head, pinned(after(1'200, 100, 400), 250), after(2'000, 400, 400)},
         {1'000, true, true},
         {{0, 300, false, R},
          {300, 100, true, L},
          {400, 100, false, U},
          {500, 100, true, L},
          {600, 400, false, R}}},
        {"a recorded size the lost bits cannot hold is not trusted",
         {head, after(1'600, 500, 800)},
         {1'000'000'000, true, true},
         {{0, 300, false, R}, {300, 355, true, L}, {655, 500, false, U}}},
        {"without a recorded size nothing pins the tail",
         {head, after(1'600, 500, 800)},
         {0, false, true},
         {{0, 300, false, R}, {300, 355, true, L}, {655, 500, false, U}}},
        {"data written twice: the tail still ends at the recorded size, the head cut at it",
         {head, after(1'600, 500, 800)},
         {700, true, true},
         {{0, 200, false, R}, {200, 500, false, R}},
         true},
        {"nothing before the first piece found after the start",
         {after(1'600, 500, 1'600)},
         {1'000, true, true},
         {{0, 500, true, L}, {500, 500, false, R}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<SalvagePiece> pieces = place_pieces(row.decoded, row.facts);
        std::vector<Placed> placed;
        for (const SalvagePiece& piece : pieces) {
            placed.emplace_back(piece.output_offset, piece.length,
                                piece.kind == SalvagePiece::Kind::zeros, piece.decoded_as);
        }
        EXPECT_EQ(placed, row.placed);
        EXPECT_EQ(!pieces.empty() && pieces.back().known_history, row.tail_history_known);
    }
}

TEST(SalvagePlayback, BytesThatCopyUnverifiedOnesAreUnverified) {
    // A piece counted recovered, decoded against a history counted
    // unverified: what it copies from that history is written as decoded
    // but counted unverified; the rest stays recovered.
    const std::string original = text(200'000, 14);
    const std::string stored = zip_test::raw_deflate(original);
    const MemorySource source(stored);
    Entry entry;
    entry.method = 8;
    entry.compressed_size = stored.size();
    entry.uncompressed_size = original.size();
    const std::vector<std::uint64_t> bits = block_starts(stored);
    ASSERT_GE(bits.size(), 3u);
    BitInflater inflater(source, 0, stored.size());
    inflater.start(0, {}, stored.size() * 8);
    std::string out(1 << 16, '\0');
    std::size_t produced = 0;
    while (inflater.next(out, produced) != BitInflater::Event::block_end) {
    }
    const std::uint64_t first_length = inflater.output();
    SalvagePlan plan;
    SalvagePiece head;
    head.kind = SalvagePiece::Kind::inflate;
    head.length = first_length;
    head.input_end_bit = stored.size() * 8;
    head.decoded_as = ByteKind::unverified;
    SalvagePiece tail = head;
    tail.output_offset = first_length;
    tail.length = original.size() - first_length;
    tail.input_bit = bits[1];
    tail.known_history = true;
    tail.decoded_as = ByteKind::recovered;
    plan.pieces = {head, tail};
    SalvagedBytes counted(nullptr);
    UnknownBytesFiller filler;
    play_back(source, entry, plan, counted, filler);
    EXPECT_EQ(counted.crc(), crc_of(original));
    EXPECT_GT(counted.count(ByteKind::unverified), first_length);
    EXPECT_GT(counted.count(ByteKind::recovered), 0u);
    EXPECT_EQ(counted.count(ByteKind::unverified) + counted.count(ByteKind::recovered),
              original.size());
}

TEST(SalvageSearch, AStreamEndingShortOfItsDataProvesItsStartOnlyBeforeARecord) {
    // Data that skipped a stretch ends early, the next records filling the
    // recorded size; garbage that seems to end a stream has none after it.
    const std::string stored = zip_test::raw_deflate(text_300k());
    ASSERT_GE(block_starts(stored).size(), 3u);
    for (const bool record : {true, false}) {
        SCOPED_TRACE(record);
        const std::string data = stored + (record ? "PK\3\4" : "") + random_bytes(20'000, 16);
        const MemorySource source(data);
        Entry entry;
        entry.method = 8;
        entry.compressed_size = data.size();
        ResyncSearch search(source, entry, data.size(), {});
        DecoderPair decoders(source, 0, data.size());
        const Decoding trial =
            search.decode(decoders, 0, std::string(DEFLATE_WINDOW, '\0'), false, true);
        EXPECT_EQ(trial.end, BitInflater::Event::stream_end);
        EXPECT_EQ(search.proven(trial), record);
    }
}

TEST(SalvageSearch, FindsAStretchWrittenTwiceWhereverItLies) {
    // Fingerprinted a piece at a time: a stretch across pieces' ends, or
    // the data's, is found as well.
    const std::string original = random_bytes(3 << 20, 21);
    for (const std::uint64_t at :
         {std::uint64_t{70'000}, std::uint64_t{(1 << 20) - 5'000}, std::uint64_t{(2 << 20) + 3},
          std::uint64_t{(3 << 20) - 16'384}}) {
        SCOPED_TRACE(at);
        std::string data = original;
        data.insert(at, original, at - 16'384, 16'384);  // the 16 KiB before at, again
        const MemorySource source(data);
        const std::vector<ByteSpan> found = find_written_twice(source, 0, data.size());
        ASSERT_FALSE(found.empty());
        std::string without = data;
        without.erase(found.front().from, found.front().to - found.front().from);
        EXPECT_TRUE(without == original);
        // One thread finds what many do.
        const std::vector<ByteSpan> alone = find_written_twice(source, 0, data.size(), 1);
        ASSERT_EQ(alone.size(), found.size());
        for (std::size_t k = 0; k < found.size(); ++k) {
            EXPECT_EQ(std::tie(alone[k].from, alone[k].to), std::tie(found[k].from, found[k].to));
        }
    }
    const MemorySource sound(original);
    EXPECT_TRUE(find_written_twice(sound, 0, original.size()).empty());
}

TEST(SalvageData, AFlipTheSyndromeNamesByChanceIsNoCorrection) {
    // In 4 MiB, one in 128 garbled stretches changes the CRC-32 as some
    // single bit's flip would: the first such of a fixed series of seeds.
    constexpr std::size_t SIZE = 4 << 20;
    constexpr std::size_t AT = SIZE / 3;
    constexpr std::size_t GARBLED = 4096;
    const std::string original = random_bytes(SIZE, 5);
    const std::uint32_t head = crc_of(std::string_view(original).substr(0, AT));
    const std::uint32_t tail = crc_of(std::string_view(original).substr(AT + GARBLED));
    std::string garbage;
    for (unsigned seed = 1; garbage.empty() && seed < 4000; ++seed) {
        const std::string candidate = random_bytes(GARBLED, seed);
        const auto crc = static_cast<std::uint32_t>(crc32_combine(
            crc32_combine(head, crc_of(candidate), GARBLED), tail, SIZE - AT - GARBLED));
        if (single_bit_error(crc ^ crc_of(original), SIZE) != NO_BIT) {
            garbage = candidate;
        }
    }
    ASSERT_FALSE(garbage.empty());
    std::string damaged = original;
    damaged.replace(AT, GARBLED, garbage);
    const Salvaged garbled = salvage(damaged, original, 0, DataState::crc_mismatch);
    EXPECT_FALSE(garbled.plan.corrected);
    EXPECT_EQ(garbled.bytes, damaged);
    EXPECT_EQ(garbled.plan.bytes_unverified, SIZE);

    // A true flip in as long an entry of ASCII text, which it turns into a
    // byte no text holds, is still corrected.
    const std::string prose = text(SIZE, 3);
    const std::size_t bit = 8 * (SIZE / 2) + 7;
    const Salvaged flip = salvage(flipped(prose, bit), prose, 0, DataState::crc_mismatch);
    EXPECT_TRUE(flip.plan.corrected);
    EXPECT_EQ(flip.bytes, prose);
}

TEST(SalvageCrc, FindsTheOneFlippedBitFromTheSyndrome) {
    // Every bit position of short and long messages, found again from the
    // change in CRC-32 alone.
    for (const std::size_t length : {1u, 7u, 4096u, 1'000'003u}) {
        const std::string message = random_bytes(length, static_cast<unsigned>(length));
        const std::uint32_t crc = crc_of(message);
        for (const std::uint64_t bit :
             {std::uint64_t{0}, std::uint64_t{5}, 8 * length / 2 + 3, 8 * length - 1}) {
            SCOPED_TRACE(std::to_string(length) + " bytes, bit " + std::to_string(bit));
            const std::uint32_t syndrome = crc ^ crc_of(flipped(message, bit));
            EXPECT_EQ(single_bit_error(syndrome, length), bit);
        }
        EXPECT_EQ(single_bit_error(0, length), NO_BIT);
    }
}

TEST(DeflateBlocks, SymbolSyncLandsOnlyOnTheDataSymbolStarts) {
    // Picked up anywhere inside a Huffman block, decoding comes back into
    // step only at a bit where one of the block's own symbols starts: one
    // that starts between them gives garbage that passes for data until it
    // falls into step, and copies of it spread through the rest.
    for (const int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        const std::string stored = zip_test::raw_deflate(text(200'000, 21), level);
        const std::vector<std::uint64_t> starts = block_starts(stored);
        ASSERT_GE(starts.size(), 2u);
        HuffmanBlock block;
        std::vector<HuffmanBlock::SymbolStart> symbols;
        ASSERT_TRUE(block.read(stored, starts[0]) && block.symbols(symbols));
        std::vector<std::uint64_t> symbol_bits;
        for (const HuffmanBlock::SymbolStart& symbol : symbols) {
            symbol_bits.push_back(symbol.bit);
        }
        std::size_t synced = 0;
        for (std::uint64_t from = symbol_bits[1]; from + 40'000 < starts[1]; from += 211) {
            const std::uint64_t sync = find_symbol_sync(stored, starts[0], from);
            if (sync != NO_BIT) {
                ++synced;
                EXPECT_TRUE(std::binary_search(symbol_bits.begin(), symbol_bits.end(), sync))
                    << "from " << from << " to " << sync;
            }
        }
        EXPECT_GT(synced, 0u);
    }
}

// Bytes whose values come as often as Fibonacci numbers, 17 of them in
// random order: Huffman coded alone, their longest code is 15 bits, so each
// block's code-length code has all 19 lengths.
std::string fibonacci_bytes(std::size_t size) {
    std::string group;
    for (std::size_t k = 0, a = 1, b = 1; k < 17; ++k, b = a + b, a = b - a) {
        group += std::string(a, static_cast<char>(k * 11 + 3));
    }
    std::mt19937 random(5);
    std::string out;
    while (out.size() < size) {
        std::shuffle(group.begin(), group.end(), random);
        out += group;
    }
    return out;
}

TEST(SalvageSearch, FindsAStretchWrittenTwiceInARow) {
    // Data with a stretch written twice: the second copy is what is left
    // out (any shift of it inside the run of equal bytes gives the same
    // data; the one at the run's start is named).
    struct Row {
        const char* name;
        std::size_t at;      // where the copy starts again
        std::size_t length;  // bytes written twice; 0: none
    };
    const std::vector<Row> rows = {
        {"none written twice", 0, 0},       {"16 KiB in the middle", 100'000, 16'384},
        {"1 KiB at the start", 0, 1'024},   {"2 KiB near the end", 190'000, 2'048},
        {"too short to tell", 50'000, 100},
    };
    const std::string data = random_bytes(200'000, 21);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string damaged = data.substr(0, row.at + row.length) + data.substr(row.at);
        const MemorySource source(damaged);
        const std::vector<ByteSpan> found = find_written_twice(source, 0, damaged.size());
        if (row.length < MIN_WRITTEN_TWICE) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.front().to - found.front().from, row.length);
        EXPECT_GE(found.front().from, row.at);
        EXPECT_LE(found.front().from, row.at + row.length);
        std::string left = damaged;
        left.erase(found.front().from, row.length);
        EXPECT_TRUE(left == data);
    }
}

TEST(DeflateBlocks, HeaderSearchFindsEveryBlockStartOfAStream) {
    // Every block start zlib wrote is found by the pre-filter: the search
    // never skips the header a resynchronisation needs, whatever the count
    // of code lengths it holds.
    const std::string fibonacci =
        zip_test::raw_deflate(fibonacci_bytes(200'000), 6, Z_HUFFMAN_ONLY);
    const auto code_lengths = [](const std::string& s, std::uint64_t bit) {
        return ((static_cast<unsigned char>(s[bit / 8 + 1]) |
                 static_cast<unsigned>(static_cast<unsigned char>(s[bit / 8 + 2])) << 8) >>
                    (bit % 8 + 5) &
                15) +
               4;
    };
    ASSERT_EQ(code_lengths(fibonacci, 0), 19u);
    for (const std::string& stored :
         {zip_test::raw_deflate(text(400'000, 9) + random_bytes(100'000, 2)), fibonacci}) {
        const std::vector<std::uint64_t> starts = block_starts(stored);
        ASSERT_GT(starts.size(), 4u);
        for (const std::uint64_t start : starts) {
            if (((static_cast<unsigned char>(stored[start / 8]) |
                  static_cast<unsigned>(stored[start / 8 + 1]) << 8) >>
                     (start % 8 + 1) &
                 3) == 1) {
                continue;  // fixed Huffman codes: never reported
            }
            EXPECT_TRUE(could_be_block_header(stored, start)) << start;
            EXPECT_EQ(find_block_header(stored, start, start + 1), start);
        }
    }
}

// Raw deflate of parts, each ended by a full flush (an empty stored block)
// but the last, with zlib's strategy.
std::string deflated_in_parts(const std::vector<std::string>& parts, int strategy) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, strategy);
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(parts[k].data()));
        stream.avail_in = static_cast<uInt>(parts[k].size());
        const int flush = k + 1 < parts.size() ? Z_FULL_FLUSH : Z_FINISH;
        do {
            char chunk[1 << 14];
            stream.next_out = reinterpret_cast<Bytef*>(chunk);
            stream.avail_out = sizeof chunk;
            deflate(&stream, flush);
            out.append(chunk, sizeof chunk - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

// A decoding's bytes, and each event but output_full with where it left
// the input and the output, and the history then.
struct DecodingTrace {
    std::string bytes;
    std::vector<std::tuple<BitInflater::Event, std::uint64_t, std::uint64_t>> events;
    std::vector<std::string> windows;
};

DecodingTrace trace_decoding(std::string_view data, std::uint64_t start, std::string_view history,
                             std::uint64_t end_bit, bool whole_blocks) {
    const MemorySource source(data);
    BitInflater inflater(source, 0, data.size());
    inflater.decode_whole_blocks(whole_blocks);
    inflater.start(start, history, end_bit);
    DecodingTrace trace;
    std::string out(1000, '\0');  // less than a block: each spans many calls
    for (;;) {
        std::size_t produced = 0;
        const auto event = inflater.next(out, produced);
        trace.bytes.append(out, 0, produced);
        if (event == BitInflater::Event::output_full) {
            continue;
        }
        trace.events.emplace_back(event, inflater.bit(), inflater.output());
        trace.windows.push_back(inflater.window());
        if (event != BitInflater::Event::block_end) {
            return trace;
        }
    }
}

TEST(DeflateBlocks, WholeBlocksGiveTheBytesAndEventsOfZlibsOwnDecoding) {
    const std::string words = text(1'000'000, 4);
    const std::string stream = zip_test::raw_deflate(words);
    const DecodingTrace sound = trace_decoding(stream, 0, {}, stream.size() * 8, false);
    ASSERT_GT(sound.events.size(), 5u);
    // A later block's start, with the bytes before it as its history.
    const auto [event, later, before] = sound.events[2];
    ASSERT_EQ(event, BitInflater::Event::block_end);
    const std::string history = sound.bytes.substr(before - DEFLATE_WINDOW, DEFLATE_WINDOW);
    struct Row {
        const char* name;
        std::string data;
        std::uint64_t start;
        std::string history;
        std::uint64_t end_bit;  // NO_BIT: the data's end
    };
    const std::vector<Row> rows = {
        {"dynamic blocks", stream, 0, {}, NO_BIT},
        {"stored blocks", zip_test::raw_deflate(random_bytes(200'000, 3)), 0, {}, NO_BIT},
        {"fixed blocks", deflated_in_parts({words.substr(0, 100'000)}, Z_FIXED), 0, {}, NO_BIT},
        {"full flushes",
         deflated_in_parts({words.substr(0, 70'000), std::string(), "tail"}, Z_DEFAULT_STRATEGY),
         0,
         {},
         NO_BIT},
        {"zeroed inside", zeroed(stream, stream.size() / 2, 4096), 0, {}, NO_BIT},
        {"flipped inside", flipped(stream, stream.size() * 4 + 3), 0, {}, NO_BIT},
        {"input stopped inside", stream, 0, {}, stream.size() * 5},
        {"from a later block", stream, later, history, NO_BIT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::uint64_t end = row.end_bit == NO_BIT ? row.data.size() * 8 : row.end_bit;
        const DecodingTrace by_zlib = trace_decoding(row.data, row.start, row.history, end, false);
        const DecodingTrace whole = trace_decoding(row.data, row.start, row.history, end, true);
        EXPECT_EQ(whole.events, by_zlib.events);
        EXPECT_TRUE(whole.bytes == by_zlib.bytes);
        EXPECT_TRUE(whole.windows == by_zlib.windows);
    }
}

}  // namespace
}  // namespace zip_repair::detail
