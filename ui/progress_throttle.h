// Thins out a stream of progress reports to what a window can show: at most
// one per interval, except that a report of done == total always passes, so
// a bar fed by it reaches its end.
#pragma once

#include <chrono>
#include <cstdint>

class ProgressThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressThrottle(Clock::duration interval) : _interval(interval) {}

    // Whether the report made at `now` is to be passed on.
    bool pass(std::uint64_t done, std::uint64_t total, Clock::time_point now) {
        if (done < total && _passed_any && now - _last < _interval) return false;
        _passed_any = true;
        _last = now;
        return true;
    }

private:
    Clock::duration _interval;
    bool _passed_any = false;
    Clock::time_point _last{};  // of the last report passed
};
