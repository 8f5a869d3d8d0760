// Threads that park and serve the next task: the hand-off from several
// threads at once, with parked threads timing out and ending all the while,
// and the bounds on what stays parked.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Every wait below is bounded by this; a correct cache comes nowhere near.
const unsigned long long kBoundMs = 30000;

// Waits until pred() holds or the bound passes; returns pred().
template <typename Pred> bool WaitUntil(Pred pred, unsigned long long bound_ms = kBoundMs) {
    unsigned long long until = plat_monotonic_ms() + bound_ms;
    while (!pred() && plat_monotonic_ms() < until)
        plat_sleep_ms(1);
    return pred();
}

// The cache outlives each test: a test starts with its own bounds and no
// thread parked.
class ParkedThreads : public testing::Test {
  protected:
    void Start(int max_parked, int idle_ms) {
        plat_thread_park_limits(max_parked, idle_ms);
        ASSERT_TRUE(WaitUntil([] { return plat_threads_parked() == 0; }))
            << "threads of an earlier test are still parked";
    }
    void TearDown() override {
        // Short waits from here on, so that what this test left parked ends.
        plat_thread_park_limits(PLAT_PARKED_MAX, 50);
        WaitUntil([] { return plat_threads_parked() == 0; });
    }
};

// A task that counts how often it ran.
struct counted_task {
    std::atomic<int> runs{0};
};

plat_thread_result PLAT_THREAD_API CountRun(void* arg) {
    static_cast<counted_task*>(arg)->runs.fetch_add(1);
    return 0;
}

// Producers hand over tasks as fast as they can while the few threads
// allowed to park time out within a millisecond and end, or end because the
// cache is full: each task runs exactly once, none is lost or run twice,
// including those handed to a thread whose wait timed out at that moment.
TEST_F(ParkedThreads, EveryTaskRunsExactlyOnceWhileThreadsComeAndGo) {
    Start(3, 1);
    const int kProducers = 4;
    const int kEach = 2000;
    std::vector<counted_task> tasks(kProducers * kEach);
    std::atomic<int> failures{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; i++) {
                if (plat_thread_run(CountRun, &tasks[(size_t)(p * kEach + i)]) != 0)
                    failures.fetch_add(1);
                if (i % 64 == 0)
                    plat_sleep_ms(1); // let waits time out now and then
            }
        });
    }
    for (std::thread& t : producers)
        t.join();
    ASSERT_EQ(failures.load(), 0);
    auto all_ran = [&] {
        for (const counted_task& t : tasks)
            if (t.runs.load() == 0)
                return false;
        return true;
    };
    ASSERT_TRUE(WaitUntil(all_ran)) << "a task was lost";
    plat_sleep_ms(50); // time for a task handed twice to run again
    for (size_t i = 0; i < tasks.size(); i++)
        ASSERT_EQ(tasks[i].runs.load(), 1) << "task " << i;
}

// Tasks that hold their thread until released, and say where they ran.
struct held_task {
    std::atomic<bool>* release;
    std::atomic<int>* started;
    std::thread::id ran_on;
};

plat_thread_result PLAT_THREAD_API HoldUntilReleased(void* arg) {
    held_task* t = static_cast<held_task*>(arg);
    t->ran_on = std::this_thread::get_id();
    t->started->fetch_add(1);
    while (!t->release->load())
        plat_sleep_ms(1);
    return 0;
}

// A wave of tasks held at once, each on a thread of its own.
struct held_wave {
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    std::vector<held_task> tasks;
};

// Starts count held tasks and waits until all run at once: none waits for
// another to finish.
void StartWave(held_wave& wave, size_t count) {
    wave.tasks.assign(count, held_task{&wave.release, &wave.started, std::thread::id()});
    for (held_task& t : wave.tasks)
        ASSERT_EQ(plat_thread_run(HoldUntilReleased, &t), 0);
    ASSERT_TRUE(WaitUntil([&] { return wave.started.load() == (int)count; }))
        << wave.started.load() << " of " << count << " tasks started";
}

// A second, smaller wave runs entirely on the threads the first one left
// parked and takes them out of the cache; the cache never holds more than
// its bound.
TEST_F(ParkedThreads, AWaveRunsOnTheThreadsTheLastOneLeft) {
    Start(8, 3000);
    held_wave first, second;
    StartWave(first, 12);
    first.release.store(true);
    ASSERT_TRUE(WaitUntil([] { return plat_threads_parked() == 8; }));
    plat_sleep_ms(50);
    EXPECT_EQ(plat_threads_parked(), 8); // four ended: the cache was full

    StartWave(second, 6);
    EXPECT_EQ(plat_threads_parked(), 2);
    std::vector<std::thread::id> before;
    for (const held_task& t : first.tasks)
        before.push_back(t.ran_on);
    for (const held_task& t : second.tasks)
        EXPECT_NE(std::find(before.begin(), before.end(), t.ran_on), before.end())
            << "a task of the second wave ran on a new thread";
    second.release.store(true);
    ASSERT_TRUE(WaitUntil([] { return plat_threads_parked() == 8; }));
}

// A parked thread with nothing to do ends after its idle time; one who
// waits for a thread to park is woken by the parking, not by its deadline.
TEST_F(ParkedThreads, IdleThreadsEndAndAParkingWakesTheWaiter) {
    Start(PLAT_PARKED_MAX, 200);
    EXPECT_EQ(plat_thread_wait_parked(20), 0); // nothing parked: the time runs out

    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    held_task task{&release, &started, std::thread::id()};
    ASSERT_EQ(plat_thread_run(HoldUntilReleased, &task), 0);
    ASSERT_TRUE(WaitUntil([&] { return started.load() == 1; }));
    std::thread releaser([&] {
        plat_sleep_ms(50);
        release.store(true);
    });
    unsigned long long start = plat_monotonic_ms();
    EXPECT_EQ(plat_thread_wait_parked((int)kBoundMs), 1);
    EXPECT_LT(plat_monotonic_ms() - start, kBoundMs / 2);
    releaser.join();

    ASSERT_TRUE(WaitUntil([] { return plat_threads_parked() == 0; }))
        << "a parked thread outlived its idle time";
}

} // namespace
