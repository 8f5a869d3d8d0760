// A fixed set of threads that run jobs in the order they come.
#ifndef MSGPEER_SERVE_RUNNERS_H
#define MSGPEER_SERVE_RUNNERS_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

// The threads live as long as serve: the object is never freed.
class Runners {
  public:
    explicit Runners(int count);
    void Post(std::function<void()> job);

  private:
    void Run();

    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
};

#endif
