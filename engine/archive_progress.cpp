#include "archive_progress.h"

#include <algorithm>

namespace zip_repair::detail {

ArchiveProgress::ArchiveProgress(const ArchiveProgressCallback& callback, std::uint64_t scan_size,
                                 std::uint64_t copy_size, std::uint64_t check_size)
    : callback_(callback),
      sizes_{scan_size, copy_size, check_size},
      total_(scan_size + copy_size + check_size) {}

void ArchiveProgress::reach(Share share, std::uint64_t done) {
    if (!active()) {
        return;
    }
    std::atomic<std::uint64_t>& value = done_[share];
    for (std::uint64_t seen = value.load(); seen < done;) {
        if (value.compare_exchange_weak(seen, done)) {
            break;
        }
    }
    if (this->done() >= next_report_.load()) {
        report();
    }
}

void ArchiveProgress::add(Share share, std::uint64_t bytes) {
    if (!active()) {
        return;
    }
    done_[share] += bytes;
    if (done() >= next_report_.load()) {
        report();
    }
}

void ArchiveProgress::finish() {
    if (!active()) {
        return;
    }
    for (std::size_t k = 0; k < sizes_.size(); ++k) {
        reach(static_cast<Share>(k), sizes_[k]);
    }
    const std::lock_guard hold(reporting_);
    // A 0-byte file has nothing to report.
    if (reported_ < total_) {
        reported_ = total_;
        callback_(total_, total_);
    }
}

std::uint64_t ArchiveProgress::done() const {
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < sizes_.size(); ++k) {
        // A share may be counted past its size (a read that a scan repeats),
        // never shown so.
        sum += std::min(done_[k].load(), sizes_[k]);
    }
    return sum;
}

void ArchiveProgress::report() {
    const std::lock_guard hold(reporting_);
    // Another thread may have reported a larger sum meanwhile; the shares
    // only grow, so the sum read under the lock is at least the last one.
    const std::uint64_t now = done();
    if (now <= reported_ || now < next_report_.load()) {
        return;
    }
    reported_ = now;
    next_report_ = now + STEP;
    callback_(now, total_);
}

void ProgressSource::read(std::uint64_t offset, char* into, std::size_t count) const {
    source_.read(offset, into, count);
    if (count_ == Count::furthest_byte) {
        progress_.reach(share_, offset + count);
    } else {
        progress_.add(share_, count);
    }
}

}  // namespace zip_repair::detail
