// Work spread over threads, one item at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zip_repair::detail {

// The items of one round of work, handed out one at a time to the threads
// that take part, and the first exception one of them threw: it stops the
// handing out.
class WorkHandout {
public:
    explicit WorkHandout(std::size_t count) : count_(count) {}

    // Works on items until none is left: work(k) with this thread's own
    // work from make_work().
    template <typename MakeWork>
    void take_part(const MakeWork& make_work) {
        try {
            auto work = make_work();
            for (std::size_t k; !failed_ && (k = next_++) < count_;) {
                work(k);
            }
        } catch (...) {
            const std::lock_guard<std::mutex> hold(failure_lock_);
            if (!failure_) {
                failure_ = std::current_exception();
            }
            failed_ = true;
        }
    }

    // Once every thread is done.
    void rethrow_failure() const {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

private:
    const std::size_t count_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> failed_{false};
    std::mutex failure_lock_;
    std::exception_ptr failure_;
};

// Calls work(k) for every k in [0, count) on up to max_threads threads (0:
// as many as the hardware runs), the calling thread among them. Each thread
// first makes its own work with make_work(), so tools such as buffers are
// reused from item to item. Items are handed out one at a time, so one large
// item does not hold up the others' threads. The first exception stops the
// handing out and is rethrown once every thread has ended.
template <typename MakeWork>
void for_each_on_threads(std::size_t count, unsigned max_threads, const MakeWork& make_work) {
    WorkHandout handout(count);
    const auto run = [&] { handout.take_part(make_work); };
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
    handout.rethrow_failure();
}

// Threads kept for many rounds of short work, each round as
// for_each_on_threads does it: starting a dozen threads costs about a
// millisecond, as much as a round itself may take.
class ThreadTeam {
public:
    // Up to max_threads threads in a round (0: as many as the hardware
    // runs), the calling thread among them.
    explicit ThreadTeam(unsigned max_threads) {
        const unsigned threads =
            max_threads != 0 ? max_threads : std::max(1u, std::thread::hardware_concurrency());
        helpers_.reserve(threads - 1);
        try {
            for (unsigned k = 1; k < threads; ++k) {
                helpers_.emplace_back([this] { serve(); });
            }
        } catch (const std::system_error&) {
            // No more threads to be had: the team works with those it has
            // (the helpers started wait for a round and would never end
            // if the team were given up).
        }
    }
    ~ThreadTeam() {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
    }  // the helpers join here
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;

    // As for_each_on_threads: work(k) for every k in [0, count), each
    // thread with its own work from make_work(); returns once all are done,
    // rethrowing the first exception.
    template <typename MakeWork>
    void for_each(std::size_t count, const MakeWork& make_work) {
        WorkHandout handout(count);
        const std::function<void()> run = [&] { handout.take_part(make_work); };
        {
            const std::lock_guard<std::mutex> hold(lock_);
            job_ = &run;
            wanted_ = std::min(helpers_.size(), count > 0 ? count - 1 : 0);
            ++round_;
        }
        wake_.notify_all();
        run();
        {
            // Helpers that have not taken the round yet are not waited for.
            std::unique_lock<std::mutex> hold(lock_);
            wanted_ = 0;
            done_.wait(hold, [&] { return busy_ == 0; });
            job_ = nullptr;
        }
        handout.rethrow_failure();
    }

private:
    void serve() {
        std::uint64_t taken = 0;  // the last round this helper took part in
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            wake_.wait(hold, [&] { return stopping_ || (round_ != taken && wanted_ > 0); });
            if (stopping_) {
                return;
            }
            taken = round_;
            --wanted_;
            ++busy_;
            const std::function<void()>* job = job_;
            hold.unlock();
            (*job)();
            hold.lock();
            if (--busy_ == 0) {
                done_.notify_all();
            }
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void()>* job_ = nullptr;
    std::uint64_t round_ = 0;
    std::size_t wanted_ = 0;  // helpers still to take the round
    std::size_t busy_ = 0;    // helpers working on it
    bool stopping_ = false;
    std::vector<std::jthread> helpers_;  // last: they stop before the rest goes
};

}  // namespace zip_repair::detail
