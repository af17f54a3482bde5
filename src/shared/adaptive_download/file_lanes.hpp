// A few threads that do the downloader's disk work (hashing, writing, renaming)
// off the thread that drives the transfers. Internal to the downloader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace shared::adaptive_download::detail {

class FileLanes {
  public:
    // `max_queued_bytes` bounds the chunk data waiting for the disk: past it,
    // posting waits, which holds back the network.
    FileLanes(unsigned lanes, std::size_t max_queued_bytes);
    // Runs every job still queued, then ends the threads.
    ~FileLanes();
    FileLanes(const FileLanes&) = delete;
    FileLanes& operator=(const FileLanes&) = delete;

    // Jobs posted with the same key run one after the other, in posting order.
    // `bytes` is the chunk data the job holds.
    void post(std::size_t key, std::function<void()> job, std::size_t bytes = 0);

    // How long posting has waited for the disk so far, in all. Only the posting
    // thread reads and changes it.
    std::chrono::steady_clock::duration waited() const { return waited_; }

  private:
    struct Job {
        std::function<void()> run;
        std::size_t bytes;
    };
    struct Lane {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Job> jobs;
        bool closing = false;
        std::thread thread;
    };
    void work(Lane& lane);

    std::vector<std::unique_ptr<Lane>> lanes_;
    std::size_t max_queued_;
    std::mutex queued_mutex_;
    std::condition_variable drained_;
    std::size_t queued_ = 0;
    std::chrono::steady_clock::duration waited_{};
};

}  // namespace shared::adaptive_download::detail
