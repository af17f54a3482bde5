/*
 * Runs posted jobs on a fixed set of threads, each with its own queue, and recycles the buffers
 * that carry data to them. A key picks the lane, which keeps jobs of one key in order. Bytes are
 * counted in when a job is posted and out once it has run, so a slow disk makes post() wait. A
 * dropped Buffer hands its memory back to the BufferPool.
 */
#include "shared/adaptive_download/file_lanes.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace shared::adaptive_download::detail {

Buffer::Buffer(Buffer&& o) noexcept
    : pool_(o.pool_), data_(std::move(o.data_)), used_(std::exchange(o.used_, 0)) {}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
    if (this != &o) {
        // The memory held so far goes back to its own pool before `pool_` is overwritten, since
        // the two buffers may come from different pools.
        if (data_) pool_->give(std::move(data_));
        pool_ = o.pool_;
        data_ = std::move(o.data_);
        used_ = std::exchange(o.used_, 0);
    }
    return *this;
}

Buffer::~Buffer() {
    if (data_) pool_->give(std::move(data_));
}

std::size_t Buffer::append(std::string_view bytes) {
    // A full buffer takes 0 bytes; the caller carries on with the rest in another buffer.
    const std::size_t n = std::min(bytes.size(), BufferPool::BUFFER_SIZE - used_);
    std::memcpy(data_.get() + used_, bytes.data(), n);
    used_ += n;
    return n;
}

bool Buffer::full() const {
    return used_ == BufferPool::BUFFER_SIZE;
}

Buffer BufferPool::take() {
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            std::unique_ptr<char[]> data = std::move(free_.back());
            free_.pop_back();
            return Buffer(this, std::move(data));
        }
    }
    // Left uninitialised: only the bytes written into it are ever read.
    return Buffer(this, std::unique_ptr<char[]>(new char[BUFFER_SIZE]));
}

void BufferPool::give(std::unique_ptr<char[]> data) {
    std::lock_guard lock(mutex_);
    if (free_.size() < keep_) free_.push_back(std::move(data));
}

FileLanes::FileLanes(unsigned lanes, std::size_t max_queued_bytes) : max_queued_(max_queued_bytes) {
    for (unsigned i = 0; i < std::max(1u, lanes); ++i) {
        lanes_.push_back(std::make_unique<Lane>());
        // The lane lives on the heap, so this reference stays valid for the thread while the
        // vector grows.
        Lane& lane = *lanes_.back();
        lane.thread = std::thread([this, &lane] { work(lane); });
    }
}

FileLanes::~FileLanes() {
    for (auto& lane : lanes_) {
        std::lock_guard lock(lane->mutex);
        lane->closing = true;
        lane->ready.notify_one();
    }
    // Joining starts only after every lane was told to close, so they finish their queues side by
    // side.
    for (auto& lane : lanes_) lane->thread.join();
}

void FileLanes::post(std::size_t key, std::function<void()> job, std::size_t bytes) {
    if (bytes > 0) {
        std::unique_lock lock(queued_mutex_);
        // An empty queue admits a job of any size; otherwise one larger than the limit would wait
        // forever.
        auto room = [&] { return queued_ == 0 || queued_ + bytes <= max_queued_; };
        if (!room()) {
            const auto since = std::chrono::steady_clock::now();
            drained_.wait(lock, room);
            waited_ += std::chrono::steady_clock::now() - since;
        }
        queued_ += bytes;
    }
    // Different keys can share a lane: with 4 lanes, keys 1 and 5 both go to lane 1.
    Lane& lane = *lanes_[key % lanes_.size()];
    std::lock_guard lock(lane.mutex);
    lane.jobs.push_back({std::move(job), bytes});
    // One wake-up per sleep: the lane takes every job queued by then.
    if (lane.sleeping && !lane.woken) {
        lane.woken = true;
        lane.ready.notify_one();
    }
}

void FileLanes::work(Lane& lane) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(lane.mutex);
            if (lane.jobs.empty() && !lane.closing) {
                lane.sleeping = true;
                lane.woken = false;
                lane.ready.wait(lock, [&] { return lane.closing || !lane.jobs.empty(); });
                lane.sleeping = false;
            }
            if (lane.jobs.empty()) return;  // closing, and nothing left to do
            job = std::move(lane.jobs.front());
            lane.jobs.pop_front();
        }
        // Runs without the lane's mutex, so posting to this lane goes on meanwhile.
        job.run();
        if (job.bytes > 0) {
            std::lock_guard lock(queued_mutex_);
            queued_ -= job.bytes;
            drained_.notify_all();
        }
    }
}

}  // namespace shared::adaptive_download::detail
