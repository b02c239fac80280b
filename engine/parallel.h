// Work spread over threads, one item at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zip_repair::detail {

// Calls work(k) for every k in [0, count) on up to max_threads threads (0:
// as many as the hardware runs), the calling thread among them. Each thread
// first makes its own work with make_work(), so tools such as buffers are
// reused from item to item. Items are handed out one at a time, so one large
// item does not hold up the others' threads. The first exception stops the
// handing out and is rethrown once every thread has ended.
template <typename MakeWork>
void for_each_on_threads(std::size_t count, unsigned max_threads, const MakeWork& make_work) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    std::atomic<bool> failed{false};
    const auto run = [&] {
        try {
            auto work = make_work();
            for (std::size_t k; !failed && (k = next++) < count;) {
                work(k);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failure_lock);
            if (!failure) {
                failure = std::current_exception();
            }
            failed = true;
        }
    };
    unsigned threads =
        max_threads != 0 ? max_threads : std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    {
        std::vector<std::jthread> helpers;
        for (unsigned k = 1; k < threads; ++k) {
            helpers.emplace_back(run);
        }
        run();
    }  // the helpers join here
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace zip_repair::detail
