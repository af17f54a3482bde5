// A few threads that do the downloader's disk work (hashing, writing, renaming)
// off the thread that drives the transfers, and the buffers that carry the bodies
// to them. Internal to the downloader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace shared::adaptive_download::detail {

class BufferPool;

// A fixed-size piece of memory from a pool; it goes back to the pool when dropped,
// so a body costs no allocation and no fresh pages per piece.
class Buffer {
  public:
    Buffer() = default;
    Buffer(Buffer&& o) noexcept;
    Buffer& operator=(Buffer&& o) noexcept;
    ~Buffer();

    explicit operator bool() const { return data_ != nullptr; }
    // Copies as much of `bytes` as fits and gives how much that was.
    std::size_t append(std::string_view bytes);
    bool full() const;
    std::string_view view() const { return {data_.get(), used_}; }

  private:
    friend class BufferPool;
    Buffer(BufferPool* pool, std::unique_ptr<char[]> data) : pool_(pool), data_(std::move(data)) {}
    BufferPool* pool_ = nullptr;
    std::unique_ptr<char[]> data_;
    std::size_t used_ = 0;
};

// Thread-safe: buffers are taken on the network thread and dropped on the lanes.
// It must outlive every buffer it gave.
class BufferPool {
  public:
    static constexpr std::size_t BUFFER_SIZE = 128 * 1024;
    // `keep`: how many free buffers stay for reuse; more go back to the heap.
    explicit BufferPool(std::size_t keep) : keep_(keep) {}
    Buffer take();

  private:
    friend class Buffer;
    void give(std::unique_ptr<char[]> data);
    std::size_t keep_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<char[]>> free_;
};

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
    // `bytes` is the chunk data the job holds. A sleeping lane is woken once for
    // all the jobs posted until it runs.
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
        bool sleeping = false;
        bool woken = false;  // notified since it went to sleep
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
