// Playback: a plan's pieces turned into the salvaged bytes, in order, each
// counted as its kind. Planning plays a plan back without a sink, for the
// CRC-32 and the counts, and where it may, records the bytes in a scratch
// file that the copy then takes whole; otherwise writing plays the plan back
// into the copy. Each piece is read or decoded once (a piece whose history
// is partly unknown is decoded twice while planning, to tell which bytes
// copy from the unknown).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_window.h"
#include "file_io.h"
#include "lost_span_fill.h"
#include "salvage.h"
#include "salvage_fill.h"
#include "zip_records.h"

namespace zip_repair::detail {

// The entry's data that the source holds.
std::uint64_t data_available(const ByteSource& source, const Entry& entry);

// The salvaged bytes as they are produced: the last 32 KiB of them, which
// of those were decoded, and the counts by kind. Without a sink (planning)
// the bytes go into the CRC-32, and into record where there is one.
class SalvagedBytes {
public:
    explicit SalvagedBytes(const SalvageSink* sink, ScratchFile* record = nullptr);

    void put(std::string_view bytes, ByteKind kind);
    void put_zeros(std::uint64_t count);
    // Planning only: length bytes of kind whose CRC-32 and last 32 KiB an
    // earlier decoding gave; with a record, those it holds already from
    // where it is.
    void put_decoded(std::uint64_t length, std::uint32_t crc, std::string_view window,
                     ByteKind kind);

    // The last 32 KiB as a history, bytes not decoded (and those before the
    // start) set to filler; all_known says whether there were none.
    std::string history(char filler, bool& all_known) const;
    // Which bytes of history(...) are not known: nonzero for each.
    std::string history_lost() const;
    // Which bytes of history(...) were decoded but counted unverified:
    // nonzero for each; empty where there are none.
    std::string history_unverified() const;

    std::uint32_t crc() const { return crc_; }
    ScratchFile* record() const { return record_; }
    bool planning() const { return sink_ == nullptr; }
    std::uint64_t produced() const { return produced_; }
    std::uint64_t count(ByteKind kind) const { return counts_[static_cast<std::size_t>(kind)]; }
    const std::vector<SalvageRange>& recovered_ranges() const { return ranges_; }

private:
    // decoded: 0 for bytes not known, 1 for known ones, 2 for those
    // decoded but unverified.
    void remember(std::string_view bytes, char decoded);
    // Counts length bytes of kind from produced_ on; recovered ones extend
    // the last range where they follow it.
    void tally(ByteKind kind, std::uint64_t length);

    const SalvageSink* sink_;
    ScratchFile* record_;
    std::uint32_t crc_;
    std::string bytes_;
    std::string decoded_;
    std::uint64_t produced_ = 0;
    std::uint64_t counts_[4] = {};
    std::vector<SalvageRange> ranges_;
};

// What planning already knows of a deflate plan's pieces, so that it need
// not decode them again: the first piece's output as the first decoding
// gave it, and the last piece's output from where it stopped depending on
// its history.
struct DecodedHead {
    std::uint64_t length = 0;
    std::uint32_t crc = 0;
    std::string window;
};
struct HistoryFreeTail {
    std::uint64_t from = 0;  // in the piece's output
    std::uint32_t crc = 0;   // of the rest
    std::shared_ptr<ScratchFile> bytes;  // the rest, where recorded
};
struct AlreadyDecoded {
    std::optional<DecodedHead> head;
    std::optional<HistoryFreeTail> tail;
    // Planning with a record: how much of the first decoding's output from
    // the data's start the record holds already, from its start on. The
    // first piece takes its bytes from there (and the tracer its text).
    std::uint64_t recorded = 0;
};

// Where the unknown bytes of the piece traced lie, and which lost byte of
// its history each copies: a run of length bytes from output_offset on,
// copying the lost bytes from history offset lost on. Planning records them
// in the scratch file as zeros; once values are chosen for the lost bytes,
// the runs say where their copies go.
struct LostCopyRun {
    std::uint64_t output_offset = 0;
    std::uint32_t lost = 0;
    std::uint32_t length = 0;
};
struct LostCopies {
    std::vector<LostCopyRun> runs;  // in output order
    // More runs than are kept, or unknown bytes not traced: the runs do not
    // say where every copy lies.
    bool incomplete = false;
};

// Plays plan back into out; the unknown bytes come from filler, and lost
// ones the plan chose values for take them (and so do their copies).
// Planning with a tracer: a piece placed after lost bytes is decoded a
// third time, and the tracer told which lost byte each unknown one copies
// (and copies, where given, where they lie); the first piece is decoded
// again (not taken from decoded) for the tracer to learn from.
void play_back(const ByteSource& source, const Entry& entry, const SalvagePlan& plan,
               SalvagedBytes& out, UnknownBytesFiller& filler,
               const AlreadyDecoded* decoded = nullptr, LostSpanFiller* tracer = nullptr,
               LostCopies* copies = nullptr);

}  // namespace zip_repair::detail
