// The bytes a deflate tail copies from a lost span, filled in.
//
// After damage, decoding picks up again at a later block and is decoded
// against the bytes before it as its history. Some of those are lost (they
// were in the damaged stretch), and whatever the tail copies from them,
// directly or through copies of copies, is unknown. But every unknown byte is
// a copy of one of at most 32 KiB of lost ones: a small set of unknowns, each
// seen in many places with known neighbours. This module tells which lost
// byte each unknown one copies, then chooses each lost byte's value from a
// model learnt from the entry's own readable bytes (byte contexts on both
// sides, the evidence of all its copies added up), so that every copy of one
// lost byte gets the same value; and it tells what those values do to the
// entry's CRC-32, which then says whether the guess is exactly right, and can
// choose among close candidates for the last uncertain ones.
//
// Pure functions and values over bytes; the salvage does the decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zip_repair::detail {

// An output byte of a decoding against a history with lost bytes: its value
// where it is known, or the history offset of the lost byte it copies.
struct TracedByte {
    static constexpr std::uint16_t KNOWN = 0xFFFF;
    std::uint16_t lost = KNOWN;  // 0 .. 32 KiB - 1, or KNOWN
    std::uint8_t value = 0;      // where known
    bool known() const { return lost == KNOWN; }
};

// The three histories a tail is decoded against to trace what it copies
// from lost bytes: the lost byte at history offset i holds, in turn, i's low
// byte, the low byte's complement, and i's high byte (deflate copies bytes
// and never computes with them, so each decoding's output shows them so).
// lost says, per byte of history, whether it is lost (nonzero).
struct TracingHistories {
    std::string low;
    std::string inverted;
    std::string high;
};
TracingHistories tracing_histories(std::string_view history, std::string_view lost);

// Appends to out the traced bytes of three equally long pieces of output,
// decoded against the histories tracing_histories made, in that order: an
// output byte is known where the first two agree.
void trace_lost_copies(std::string_view low, std::string_view inverted, std::string_view high,
                       std::vector<TracedByte>& out);

// What the fill chose.
struct LostSpanFill {
    bool predictable = false;  // the entry's bytes looked like text or a repeating structure
    std::string values;        // per history offset: the value chosen (zero where none)
    std::string chosen;        // per history offset: nonzero where a value was chosen
    std::uint64_t bytes_filled =
        0;                         // output bytes given a chosen value: lost ones and their copies
    std::uint32_t crc_change = 0;  // what the chosen values change in the output's CRC-32
    bool crc_confirmed = false;    // the output with them has the recorded CRC-32
};

// Learns from the traced bytes, in output order, and chooses the fill:
// the surest lost bytes first, over a few sweeps, each matching again the
// runs of unknown bytes that a value chosen in the last one touched. Where
// zeros are often right (records, executables), only the surest values are
// kept unless the CRC-32 confirms them all. Time and memory are bounded
// whatever the input: at most 16 contexts and 200 runs of unknown bytes are
// kept for each lost byte (512 KiB of run bytes and 32 Ki runs in all), the
// model (256 Ki cells, 3 MiB) learns from the last 64 KiB before the
// history and the first 64 KiB of the traced bytes, runs are looked for in
// the last MiB before the history and the first traced bytes, 1.25 MiB in
// all (1 MiB where less than 64 KiB come before the history), at some 4 Mi
// places a sweep on each side of the runs (16 to 256 a run) over 12
// sweeps, a run keeps its votes for 5 values a byte at most, and the rest
// costs a few steps a byte. While it chooses, it takes some 17 MiB on text
// of a few MiB; contexts, runs and their votes could take 34 MiB more.
class LostSpanFiller {
public:
    // history_offset: where the history's first byte lies in the entry's
    // output (negative: that much before its start; such bytes are never
    // filled); output_size: the output's full length. Both place the lost
    // bytes' copies for the CRC-32. The choice runs on up to max_threads
    // threads (0: as many as the hardware runs) and is the same on any
    // number of them.
    LostSpanFiller(std::int64_t history_offset, std::uint64_t output_size,
                   unsigned max_threads = 0);
    LostSpanFiller(const LostSpanFiller&) = delete;
    LostSpanFiller& operator=(const LostSpanFiller&) = delete;
    ~LostSpanFiller();

    // The history's 32 KiB first (its lost bytes with their own offsets),
    // then the tail's traced bytes, in order, in as many calls as suit.
    void add(std::span<const TracedByte> bytes);

    // Known output before the history, in order, before the history is
    // added: more text for runs of unknown bytes to be found in (the last
    // MiBs of it are kept).
    void add_preceding(std::string_view bytes);

    // zero_crc: the CRC-32 of the output with every lost byte and every copy
    // of one zero; recorded_crc: the entry's.
    LostSpanFill choose(std::uint32_t zero_crc, std::uint32_t recorded_crc);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace zip_repair::detail
