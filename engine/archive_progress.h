// Progress inside one archive: the scan, the copy and the check each add
// their bytes, from whichever thread does the work, and the caller's
// callback sees one rising sum.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "archive_window.h"
#include "zip_repair.h"

namespace zip_repair::detail {

class ArchiveProgress {
public:
    enum Share : std::size_t { scan, copy, check };
    // The callback's granularity: it is called again once done has grown by this.
    static constexpr std::uint64_t STEP = std::uint64_t{1} << 20;

    // Each share's size is fixed here; the total is their sum. An empty
    // callback makes every call a no-op.
    ArchiveProgress(const ArchiveProgressCallback& callback, std::uint64_t scan_size,
                    std::uint64_t copy_size, std::uint64_t check_size);
    ArchiveProgress(const ArchiveProgress&) = delete;
    ArchiveProgress& operator=(const ArchiveProgress&) = delete;

    bool active() const { return static_cast<bool>(callback_); }
    // The share's work is done up to at least done (scan: a position reached).
    void reach(Share share, std::uint64_t done);
    // bytes more of the share's work are done (check: data consumed).
    void add(Share share, std::uint64_t bytes);
    // Every share is done: reports the total, unless it was reported already.
    void finish();

private:
    std::uint64_t done() const;
    void report();

    const ArchiveProgressCallback& callback_;
    std::array<std::uint64_t, 3> sizes_;
    const std::uint64_t total_;
    std::array<std::atomic<std::uint64_t>, 3> done_{};
    std::atomic<std::uint64_t> next_report_{0};
    std::mutex reporting_;  // one call at a time, each with more than the last
    std::uint64_t reported_ = 0;
};

// A source whose reads count as one share's progress: by the furthest byte
// read (a scan) or by the bytes read (the check, which reads each entry's
// data once). Safe from several threads at once, as the source is.
class ProgressSource final : public ByteSource {
public:
    enum class Count { furthest_byte, bytes_read };
    ProgressSource(const ByteSource& source, ArchiveProgress& progress,
                   ArchiveProgress::Share share, Count count)
        : source_(source), progress_(progress), share_(share), count_(count) {}

    std::uint64_t size() const override { return source_.size(); }
    void read(std::uint64_t offset, char* into, std::size_t count) const override;
    // Not passed on: in-memory bytes would be used without a read to count.
    std::optional<std::string_view> in_memory() const override { return std::nullopt; }

private:
    const ByteSource& source_;
    ArchiveProgress& progress_;
    const ArchiveProgress::Share share_;
    const Count count_;
};

}  // namespace zip_repair::detail
