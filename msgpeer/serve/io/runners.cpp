// serve's runner threads.
#include "msgpeer/serve/io/runners.h"

#include <thread>
#include <utility>

// Detached threads share one locked queue: jobs are taken in posting order, but with several
// threads may end in another.
Runners::Runners(int count) {
    for (int i = 0; i < count; i++)
        std::thread([this] { Run(); }).detach();
}

void Runners::Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    ready_.notify_one();
}

void Runners::Run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mu_);
            ready_.wait(lock, [this] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs with mu_ released, so other threads can take jobs meanwhile and a job may itself
        // call Post.
        job();
    }
}
