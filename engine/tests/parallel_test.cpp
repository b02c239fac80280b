#include "parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zip_repair::detail {
namespace {

// Rounds of every size, one after another on the same threads: each item of
// each round done once, each thread's work made once a round, and a failing
// round's exception rethrown without stopping the rounds after it.
TEST(ThreadTeam, DoesEveryItemOfEveryRoundOnceAndRethrowsARoundsFailure) {
    ThreadTeam team(4);
    for (const std::size_t count : {0u, 1u, 3u, 4u, 5u, 1000u, 2u}) {
        SCOPED_TRACE(count);
        std::vector<std::atomic<int>> done(count);
        std::atomic<int> works_made{0};
        team.for_each(count, [&] {
            ++works_made;
            return [&](std::size_t k) { ++done[k]; };
        });
        for (std::size_t k = 0; k < count; ++k) {
            ASSERT_EQ(done[k], 1) << "item " << k;
        }
        EXPECT_LE(works_made, 4);
        EXPECT_THROW(team.for_each(count + 50,
                                   [&] {
                                       return [&](std::size_t k) {
                                           if (k == count) {
                                               throw std::runtime_error("item failed");
                                           }
                                       };
                                   }),
                     std::runtime_error);
    }
}

TEST(ThreadTeam, UsesItsThreadsAndTheCallersAlone) {
    ThreadTeam team(3);
    std::vector<std::thread::id> seen(300);
    team.for_each(seen.size(), [&] {
        return [&](std::size_t k) {
            seen[k] = std::this_thread::get_id();
            std::this_thread::yield();
        };
    });
    std::sort(seen.begin(), seen.end());
    EXPECT_LE(std::unique(seen.begin(), seen.end()) - seen.begin(), 3);
}

}  // namespace
}  // namespace zip_repair::detail
