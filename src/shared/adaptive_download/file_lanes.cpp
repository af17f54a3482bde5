#include "shared/adaptive_download/file_lanes.hpp"

#include <algorithm>

namespace shared::adaptive_download::detail {

FileLanes::FileLanes(unsigned lanes, std::size_t max_queued_bytes) : max_queued_(max_queued_bytes) {
    for (unsigned i = 0; i < std::max(1u, lanes); ++i) {
        lanes_.push_back(std::make_unique<Lane>());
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
    for (auto& lane : lanes_) lane->thread.join();
}

void FileLanes::post(std::size_t key, std::function<void()> job, std::size_t bytes) {
    if (bytes > 0) {
        std::unique_lock lock(queued_mutex_);
        auto room = [&] { return queued_ == 0 || queued_ + bytes <= max_queued_; };
        if (!room()) {
            const auto since = std::chrono::steady_clock::now();
            drained_.wait(lock, room);
            waited_ += std::chrono::steady_clock::now() - since;
        }
        queued_ += bytes;
    }
    Lane& lane = *lanes_[key % lanes_.size()];
    std::lock_guard lock(lane.mutex);
    lane.jobs.push_back({std::move(job), bytes});
    lane.ready.notify_one();
}

void FileLanes::work(Lane& lane) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(lane.mutex);
            lane.ready.wait(lock, [&] { return lane.closing || !lane.jobs.empty(); });
            if (lane.jobs.empty()) return;  // closing, and nothing left to do
            job = std::move(lane.jobs.front());
            lane.jobs.pop_front();
        }
        job.run();
        if (job.bytes > 0) {
            std::lock_guard lock(queued_mutex_);
            queued_ -= job.bytes;
            drained_.notify_all();
        }
    }
}

}  // namespace shared::adaptive_download::detail
