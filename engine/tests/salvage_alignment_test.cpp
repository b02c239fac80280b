#include "salvage_alignment.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "deflate_blocks.h"

namespace zip_repair::detail {
namespace {

// Three pieces of one output with two gaps between them, lost_before and
// lost_after bytes long, and the pairs a matcher leaves: a match copying
// from the history ends where the next byte differs from the one after its
// source, except where the writer cuts one short (one in cut_every; 0:
// never).
struct ThreePieces {
    std::string head_window;
    PieceEvidence middle;
    PieceEvidence tail;
};

ThreePieces three_pieces(const std::string& output, std::size_t head_end, std::size_t middle_from,
                         std::size_t middle_end, std::size_t tail_from, unsigned cut_every,
                         std::size_t pairs, std::size_t neighbours, std::size_t window_shift = 0) {
    ThreePieces out;
    out.head_window = output.substr(head_end - DEFLATE_WINDOW, DEFLATE_WINDOW);
    out.middle.length = middle_end - middle_from;
    // Shifted: the middle piece's end is not where its length says.
    for (std::size_t i = middle_end - DEFLATE_WINDOW - window_shift; i < middle_end - window_shift;
         ++i) {
        out.middle.window.push_back(static_cast<unsigned char>(output[i]));
    }
    std::mt19937 random(5);
    // A pair (byte after the source, byte after the match) for a piece
    // starting at from: the source byte k before from, as its history ref.
    const auto add_pairs = [&](PieceEvidence& piece, std::size_t from) {
        for (std::size_t tries = 0; piece.differ.size() < pairs && tries < 100 * pairs; ++tries) {
            const bool cut_short = cut_every > 0 && piece.differ.size() % cut_every == 0;
            const std::size_t k = 1 + random() % 8'000;
            const std::size_t at = from + random() % 4'000;  // the byte after the match
            const auto source = static_cast<unsigned char>(output[from - k]);
            const auto next = static_cast<unsigned char>(output[at]);
            if ((source == next) == cut_short) {
                piece.differ.emplace_back(-static_cast<TracedValue>(k), next);
            }
        }
    };
    // A copy's first byte from the history, k before from, after the
    // known byte before the copy.
    const auto add_neighbours = [&](PieceEvidence& piece, std::size_t from) {
        for (std::size_t tries = 0;
             piece.neighbours.size() < neighbours && tries < 100 * neighbours; ++tries) {
            const std::size_t at = from + 1 + random() % 4'000;
            const std::size_t k = 1 + random() % 8'000;
            if (output[from - k] == output[at]) {
                piece.neighbours.emplace_back(static_cast<unsigned char>(output[at - 1]),
                                              -static_cast<TracedValue>(k));
            }
        }
    };
    add_pairs(out.middle, middle_from);
    add_pairs(out.tail, tail_from);
    add_neighbours(out.middle, middle_from);
    add_neighbours(out.tail, tail_from);
    return out;
}

TEST(SalvageAlignment, SplitsTheLostBytesOnlyWhereThePairsSaySo) {
    // Words of a small vocabulary: its neighbouring bytes follow rules.
    std::mt19937 random(3);
    const char* const words[] = {"salvage ", "deflate ", "zip ", "block ",  "header ",
                                 "stream ",  "entry ",   "crc ", "offset ", "window "};
    std::string text;
    while (text.size() < 400'000) {
        text += words[random() % std::size(words)];
    }
    const std::string one_byte(400'000, 'x');
    struct Row {
        const char* name;
        const std::string& output;
        unsigned cut_every;
        std::size_t pairs;
        std::size_t neighbours;
        std::optional<std::uint64_t> split;
        std::size_t window_shift = 0;
    };
    const std::vector<Row> rows = {
        {"a matcher that takes every match whole", text, 0, 2'000, 0, 700},
        {"a few matches cut short still leave one split far ahead", text, 400, 2'000, 0, 700},
        // An optimising parser ends matches early as often as chance
        // makes the bytes equal: no split stands out by the matches' ends,
        // but the bytes each copy starts next to do.
        {"matches cut short as often as not", text, 3, 2'000, 0, std::nullopt},
        {"matches cut short, their neighbours telling", text, 3, 2'000, 2'000, 700},
        {"too few pairs", text, 0, 40, 40, std::nullopt},
        // The tail then fits no split that the middle piece fits.
        {"a middle piece whose end is not where its length says", text, 0, 2'000, 2'000,
         std::nullopt, 37},
        // Every split explains one repeated byte alike, all matches cut
        // short by the format.
        {"bytes that are all alike", one_byte, 1, 2'000, 2'000, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Head [0, 100,000), lost 700, middle [100,700, 200,000), lost
        // 1,300, tail from 201,300.
        const ThreePieces pieces =
            three_pieces(row.output, 100'000, 100'700, 200'000, 201'300, row.cut_every, row.pairs,
                         row.neighbours, row.window_shift);
        const auto split = split_lost_bytes(pieces.head_window, pieces.middle, pieces.tail, 2'000);
        ASSERT_EQ(split.has_value(), row.split.has_value());
        if (split) {
            EXPECT_EQ(split->before_middle, *row.split);
            EXPECT_TRUE(split->tail_history_known);
        }
    }
}

}  // namespace
}  // namespace zip_repair::detail
