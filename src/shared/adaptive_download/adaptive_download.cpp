#include "shared/adaptive_download/adaptive_download.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "shared/adaptive_download/file_lanes.hpp"
#include "shared/adaptive_download/temp_target.hpp"
#include "shared/connect_error.hpp"
#include "shared/http/http.hpp"
#include "shared/http/transfer_set.hpp"
#include "shared/logs.hpp"
#include "shared/platform/platform.hpp"
#include "shared/runtime.hpp"

namespace shared::adaptive_download {

namespace fs = std::filesystem;
using files::DownloadEntry;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
    static const auto l = logs::get("shared::adaptive_download");
    return l;
}

// How long one wait for transfer activity may last when no deadline is nearer.
constexpr std::chrono::milliseconds MAX_WAIT{500};
// Chunk data that may wait for the disk before the network is held back.
constexpr std::size_t MAX_QUEUED_BYTES = 24u << 20;
constexpr unsigned MAX_LANES = 4;
// Free buffers kept for reuse: as many as the queue and the running transfers can
// hold at once, so that after the first few files no buffer is allocated, freed or
// faulted in again.
constexpr std::size_t MAX_POOLED_BUFFERS =
    MAX_QUEUED_BYTES / detail::BufferPool::BUFFER_SIZE + MAX_CONCURRENCY;

// What the transfer and the disk lane share of one file. The lane alone touches
// the target; a failure it meets is recorded here for the transfer to see.
struct Disk {
    Disk(const DownloadEntry& e, bool unique_temp) : target(e, unique_temp) {}
    void record(Status st) {
        if (st || failed.load(std::memory_order_relaxed)) return;
        error = std::move(st).error();
        failed.store(true, std::memory_order_release);
    }
    detail::TempTarget target;
    std::optional<Error> error;  // set before `failed`
    std::atomic<bool> failed{false};
};

// One file's transfer. Its body is gathered into pooled buffers that go to the
// file's disk lane, which writes and hashes them, so the transfers never wait for
// the disk or the digest. A body that fits one buffer reaches the lane in one job
// with the creation and the rename.
// An entry still to fetch, with what the run worked out once about its path.
struct Pending {
    DownloadEntry entry;
    // One lane per file: a retry's steps come after those of the attempt before.
    std::size_t lane = 0;
    // Its usual temporary name is another entry's target.
    bool unique_temp = false;
};

class FileDownload final : public http::StreamSink {
  public:
    FileDownload(Pending p, const Settings& s, detail::FileLanes& lanes, detail::BufferPool& pool)
        : entry(std::move(p.entry)),
          settings_(s),
          lanes_(lanes),
          pool_(pool),
          lane_(p.lane),
          unique_temp_(p.unique_temp),
          disk_(std::make_shared<Disk>(entry, unique_temp_)),
          start_(Clock::now()) {}

    Status on_head(const http::ResponseHead& head) override {
        // No range is ever asked for, so only a 200 carries the file.
        if (head.status != 200)
            return fail(UnexpectedStatus{http::redacted_url(entry.url), head.status});
        if (entry.size && head.content_length && *head.content_length > *entry.size)
            return fail(SizeMismatch{entry.path, *entry.size, *head.content_length});
        head_ = true;
        last_activity_ = Clock::now();
        window_start_ = last_activity_;
        return {};
    }

    Status on_chunk(std::string_view chunk) override {
        if (disk_->failed.load(std::memory_order_acquire)) return fail(*disk_->error);
        received_ += chunk.size();
        window_bytes_ += chunk.size();
        // A body (or its decoded form) past the size the metadata gives is cut off
        // before it can fill the disk.
        if (entry.size && received_ > *entry.size)
            return fail(SizeMismatch{entry.path, *entry.size, received_});
        while (!chunk.empty()) {
            if (!buffer_) buffer_ = pool_.take();
            chunk.remove_prefix(buffer_.append(chunk));
            if (buffer_.full()) post_buffer();
        }
        last_activity_ = Clock::now();
        return {};
    }

    // When the transfer must have shown progress next: the response head within
    // the response limit, then each chunk within the chunk limit of the one
    // before, and the minimum rate at the end of each rate window.
    std::optional<Clock::time_point> deadline() const {
        if (finishing_) return std::nullopt;
        if (!head_) return start_ + settings_.response_timeout;
        Clock::time_point at = last_activity_ + settings_.chunk_timeout;
        if (settings_.min_bytes_per_second > 0)
            at = std::min(at, window_start_ + settings_.rate_window);
        return at;
    }

    // The stall error when a deadline has passed without the progress it asks
    // for; a rate window that was fast enough starts the next one.
    std::optional<Error> check(Clock::time_point now) {
        if (finishing_) return std::nullopt;
        if (!head_) {
            if (now < start_ + settings_.response_timeout) return std::nullopt;
            return Error(StallTimeout{entry.url, settings_.response_timeout, true});
        }
        if (now >= last_activity_ + settings_.chunk_timeout)
            return Error(StallTimeout{entry.url, settings_.chunk_timeout, false});
        if (settings_.min_bytes_per_second > 0 && now >= window_start_ + settings_.rate_window) {
            const auto window_ms = static_cast<std::uint64_t>(settings_.rate_window.count());
            if (window_bytes_ * 1000 < settings_.min_bytes_per_second * window_ms)
                return Error(
                    SlowTransfer{entry.url, settings_.min_bytes_per_second, settings_.rate_window});
            window_start_ = now;
            window_bytes_ = 0;
        }
        return std::nullopt;
    }

    // Time the driver spent waiting for the disk is no transfer's stall.
    void credit(Clock::duration d) {
        start_ += d;
        last_activity_ += d;
        window_start_ += d;
    }

    // The body arrived whole: the lane puts the file in place and hands `done`
    // the elapsed milliseconds or the error.
    void finish(std::function<void(Result<u128>)> done) {
        finishing_ = true;
        const bool open = !opened_;
        opened_ = true;
        const std::size_t bytes = buffer_ ? buffer_.view().size() : 0;
        auto rest = std::make_shared<detail::Buffer>(std::move(buffer_));
        lanes_.post(
            lane_,
            [d = disk_, open, rest, start = start_, done = std::move(done)]() mutable {
                if (open) d->record(d->target.open());
                if (*rest && !d->failed.load(std::memory_order_relaxed))
                    d->record(d->target.write(rest->view()));
                rest.reset();
                if (!d->failed.load(std::memory_order_acquire)) d->record(d->target.commit());
                if (d->failed.load(std::memory_order_acquire)) {
                    d->target.abandon();
                    done(fail(*d->error));
                    return;
                }
                done(static_cast<u128>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                        .count()));
            },
            bytes);
    }

    void abandon() {
        buffer_ = {};
        // Nothing reached the lane: there is no file to remove.
        if (!opened_) return;
        lanes_.post(lane_, [d = disk_] { d->target.abandon(); });
    }

    // The failure was the disk's (a write, the digest, the rename), never the
    // network's, whatever its system text says.
    bool disk_failed() const { return disk_->failed.load(std::memory_order_acquire); }

    // The entry again, for a retry.
    Pending retry() && { return {std::move(entry), lane_, unique_temp_}; }

    DownloadEntry entry;

  private:
    // A full buffer goes to the lane; the first one creates the file there.
    void post_buffer() {
        const bool open = !opened_;
        opened_ = true;
        const std::size_t bytes = buffer_.view().size();
        auto data = std::make_shared<detail::Buffer>(std::move(buffer_));
        lanes_.post(
            lane_,
            [d = disk_, open, data]() mutable {
                if (open) d->record(d->target.open());
                if (!d->failed.load(std::memory_order_relaxed))
                    d->record(d->target.write(data->view()));
                data.reset();
            },
            bytes);
    }

    const Settings& settings_;
    detail::FileLanes& lanes_;
    detail::BufferPool& pool_;
    detail::Buffer buffer_;
    std::size_t lane_;
    bool unique_temp_;
    std::shared_ptr<Disk> disk_;
    Clock::time_point start_;
    Clock::time_point last_activity_;
    Clock::time_point window_start_;
    std::uint64_t received_ = 0;
    std::uint64_t window_bytes_ = 0;
    bool head_ = false;
    bool finishing_ = false;
    bool opened_ = false;  // the lane was asked to create the file
};

// Outcomes of files that the lanes put in place (or failed to), for the driver.
class Finished {
  public:
    // True for the first outcome since the last `take`: only that one needs to
    // wake the driver.
    bool push(http::TransferSet::Id id, Result<u128> r) {
        std::lock_guard lock(mutex_);
        items_.emplace_back(id, std::move(r));
        return items_.size() == 1;
    }
    std::vector<std::pair<http::TransferSet::Id, Result<u128>>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(items_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<http::TransferSet::Id, Result<u128>>> items_;
};

// One transfer per file: the last entry naming a file wins, as in the check. Paths
// that differ only in letter case are one file on macOS's default volumes. A target
// whose usual temporary name ("<target>.tmp") is another entry's target writes a
// one-off temporary name, so the two never mix. Each path's key is made once here.
std::vector<Pending> plan_entries(std::vector<DownloadEntry> entries) {
    std::unordered_set<std::string> targets;
    std::vector<Pending> out;
    out.reserve(entries.size());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        std::string key = files::file_key(it->path);
        const std::size_t lane = std::hash<std::string>{}(key);
        if (targets.insert(std::move(key)).second) out.push_back({std::move(*it), lane});
    }
    std::reverse(out.begin(), out.end());
    for (Pending& p : out) {
        fs::path tmp = p.entry.path;
        tmp += ".tmp";
        p.unique_temp = targets.contains(files::file_key(tmp));
    }
    return out;
}

// A body the server ended before the length it announced.
bool cut_short(const Error& e) {
    const http::HttpError* h = http::as_http_error(e);
    return h != nullptr && h->is_short_body();
}

// The disk lanes of one shard: the shards of a run share the cores between them.
unsigned lanes_per_shard(std::size_t shards) {
    const unsigned cores = platform::logical_cpus() / static_cast<unsigned>(shards);
    return std::clamp(cores, 1u, MAX_LANES);
}

// What the shards of one call share, under `mutex`: the entries still to fetch and
// the adaptation of how many transfers may run at once, which judges every shard's
// completions together as one run's.
struct Shared {
    Shared(std::vector<Pending> p, progress::CounterHandle bar, const Settings& settings)
        : pending(std::move(p)), progress(std::move(bar)), window(Clock::now, settings.window) {}

    std::mutex mutex;
    // A shard with nothing running waits here for a free slot or the end.
    std::condition_variable_any changed;
    std::vector<Pending> pending;
    std::size_t running = 0;  // transfers running in all shards
    progress::CounterHandle progress;
    ConcurrencyControl control;
    SlidingWindow window;
};

// One shard of a call of download_files: its own transfers on its own thread, and the
// disk lanes and buffers they use. One thread drives every transfer of a shard, and
// handing each body on costs CPU time per byte; a large run spreads its transfers over
// two shards so that this is not all on one core. Each shard runs its share of the
// transfers the concurrency allows, so neither starves the other of slots.
class Run {
  public:
    Run(const http::Client& client, Shared& shared, std::size_t index, std::size_t shards,
        const Settings& settings, std::stop_token stop)
        : settings_(settings),
          shared_(shared),
          index_(index),
          shards_(shards),
          stop_(stop),
          pool_(MAX_POOLED_BUFFERS / shards),
          transfers_(client, stop),
          lanes_(lanes_per_shard(shards), MAX_QUEUED_BYTES / shards) {}

    Status execute() {
        TRY(start_more());
        disk_waits_ = lanes_.waited();
        for (;;) {
            if (running_.empty()) {
                // No slot for this shard (the concurrency is below the number of
                // shards), or nothing to start while another shard's transfers may
                // still end in retries: until there is, or all is done.
                std::unique_lock lock(shared_.mutex);
                shared_.changed.wait(lock, stop_, [&] {
                    return shared_.pending.empty() ? shared_.running == 0
                                                   : running_.size() < share();
                });
                if (stop_.stop_requested()) return fail(cancelled());
                if (shared_.pending.empty()) return {};
                lock.unlock();
                TRY(start_more());
                continue;
            }
            std::vector<http::TransferSet::Done> done = transfers_.run(next_wait());
            if (stop_.stop_requested()) return fail(cancelled());
            credit_disk_waits();
            add_stalled(done);
            for (http::TransferSet::Done& d : done) TRY(transfer_ended(d));
            for (auto& [id, outcome] : finished_.take()) TRY(complete(id, std::move(outcome)));
        }
    }

  private:
    using Id = http::TransferSet::Id;

    // This shard's part of the concurrency; the first shards take what does not divide.
    std::size_t share() const {
        const std::size_t c = shared_.control.concurrency().load();
        return c / shards_ + (index_ < c % shards_ ? 1 : 0);
    }

    // Starts pending entries, the last first, while the concurrency allows.
    Status start_more() {
        for (;;) {
            Pending next;
            {
                std::lock_guard lock(shared_.mutex);
                if (shared_.pending.empty() || running_.size() >= share()) return {};
                next = std::move(shared_.pending.back());
                shared_.pending.pop_back();
                ++shared_.running;
            }
            auto download =
                std::make_unique<FileDownload>(std::move(next), settings_, lanes_, pool_);
            const Id id = next_id_++;
            if (Status s = transfers_.add(id, http::Request::get(download->entry.url), *download);
                !s) {
                logger()->debug("Error downloading {}: {}", download->entry.url, s.error().debug());
                return s;
            }
            running_.emplace(id, std::move(download));
        }
    }

    // Until the nearest deadline of a running transfer, at most MAX_WAIT.
    std::chrono::milliseconds next_wait() const {
        const Clock::time_point now = Clock::now();
        Clock::time_point nearest = now + MAX_WAIT;
        for (const auto& [id, d] : running_)
            if (auto at = d->deadline()) nearest = std::min(nearest, *at);
        return std::chrono::ceil<std::chrono::milliseconds>(
            std::max(nearest - now, Clock::duration::zero()));
    }

    // Time the driver spent waiting for the disk is no transfer's stall.
    void credit_disk_waits() {
        const Clock::duration waited = lanes_.waited();
        if (waited == disk_waits_) return;
        for (auto& [id, d] : running_) d->credit(waited - disk_waits_);
        disk_waits_ = waited;
    }

    // Ends the transfers past their deadline that did not end by themselves.
    void add_stalled(std::vector<http::TransferSet::Done>& done) {
        const Clock::time_point now = Clock::now();
        for (const auto& [id, d] : running_) {
            const bool ended = std::any_of(done.begin(), done.end(),
                                           [id = id](const auto& x) { return x.id == id; });
            if (ended) continue;
            std::optional<Error> stall = d->check(now);
            if (!stall) continue;
            transfers_.remove(id);
            done.push_back({id, fail(std::move(*stall))});
        }
    }

    // A body that arrived whole goes to its lane to be put in place; a failed
    // transfer completes at once.
    Status transfer_ended(http::TransferSet::Done& d) {
        auto it = running_.find(d.id);
        if (it == running_.end()) return {};
        if (!d.result) {
            it->second->abandon();
            return complete(d.id, fail(std::move(d.result).error()));
        }
        it->second->finish([this, id = d.id](Result<u128> r) {
            if (finished_.push(id, std::move(r))) transfers_.wake();
        });
        return {};
    }

    // One completion: a success, a retry, or the end of the run.
    Status complete(Id id, Result<u128> outcome) {
        auto it = running_.find(id);
        if (it == running_.end()) return {};
        std::unique_ptr<FileDownload> download = std::move(it->second);
        running_.erase(it);
        const bool success = outcome.has_value();
        if (!success) {
            const Error& e = outcome.error();
            if (download->disk_failed() || (!is_timeout_error(e) && !utils::is_connect_error(e))) {
                logger()->debug("Error downloading {}: {}", download->entry.url, e.debug());
                return fail(std::move(outcome).error());
            }
            logger()->debug("Timeout downloading {}", download->entry.url);
        }
        ConcurrencyControl::Verdict verdict;
        {
            std::lock_guard lock(shared_.mutex);
            --shared_.running;
            if (success)
                shared_.progress->inc(1);
            else
                shared_.pending.push_back(std::move(*download).retry());
            auto [ratio, mean] = shared_.window.add_and_calculate(success, success ? *outcome : 0);
            verdict = shared_.control.on_completion(success, ratio, mean);
        }
        shared_.changed.notify_all();
        if (verdict == ConcurrencyControl::Verdict::GiveUp) {
            // The give-up speaks for time-outs and lost connections; a server that
            // answered and cut its body short is reported as what it did.
            if (!success && cut_short(outcome.error())) return fail(std::move(outcome).error());
            return fail(AdaptiveDownloadError::ConnectionTimeout);
        }
        return start_more();
    }

    const Settings& settings_;
    Shared& shared_;
    std::size_t index_;
    std::size_t shards_;
    std::stop_token stop_;
    // Destroyed in reverse: the lanes run out first (their last steps report to
    // `finished_` and wake `transfers_`), then the transfers end, then the files,
    // then the buffers they held.
    detail::BufferPool pool_;
    std::map<Id, std::unique_ptr<FileDownload>> running_;
    http::TransferSet transfers_;
    Finished finished_;
    detail::FileLanes lanes_;
    Id next_id_ = 0;
    Clock::duration disk_waits_{};
};

// Two shards for a run of many files where there are cores for them; a few files, or a
// machine with few cores, gain nothing from a second thread.
constexpr std::size_t SHARD_FROM_FILES = 256;
constexpr unsigned SHARD_FROM_CPUS = 4;

std::size_t shard_count(const Settings& settings, std::size_t files) {
    if (settings.shards != 0) return std::min<std::size_t>(settings.shards, 2);
    return files >= SHARD_FROM_FILES && platform::logical_cpus() >= SHARD_FROM_CPUS ? 2 : 1;
}

}  // namespace

bool is_timeout_error(const Error& e) {
    if (const http::HttpError* h = http::as_http_error(e)) return h->is_timeout() || h->is_closed();
    if (e.get_if<StallTimeout>() != nullptr || e.get_if<SlowTransfer>() != nullptr) return true;
    // A cause counts too, as when a caller added context to the client's error.
    return std::any_of(e.causes().begin(), e.causes().end(),
                       [](const Error& c) { return is_timeout_error(c); });
}

Status download_files(std::vector<DownloadEntry> entries, progress::CounterHandle progress,
                      std::stop_token stop) {
    return download_files(std::move(entries), std::move(progress), Settings{}, std::move(stop));
}

Status download_files(std::vector<DownloadEntry> entries, progress::CounterHandle progress,
                      const Settings& settings, std::stop_token stop) {
    if (!progress) progress = progress::no_progress_bar();
    std::vector<Pending> pending = plan_entries(std::move(entries));
    progress->set_length(pending.size());
    http::ClientSettings client_settings;
    client_settings.connect_timeout = settings.connect_timeout;
    // The run's own stall and rate limits apply, which leave out time spent
    // waiting for the disk; a streamed file has no memory cap.
    client_settings.low_speed.reset();
    http::Client client = TRY(http::Client::build(client_settings));
    if (pending.empty()) return {};
    const std::size_t shards = shard_count(settings, pending.size());
    Shared shared(std::move(pending), std::move(progress), settings);
    // A shard that fails stops the others; the caller's stop stops all.
    std::stop_source stop_all;
    std::stop_callback forward(stop, [&stop_all] { stop_all.request_stop(); });
    auto run_shard = [&](std::size_t index) {
        Run run(client, shared, index, shards, settings, stop_all.get_token());
        Status st = run.execute();
        if (!st) stop_all.request_stop();
        return st;
    };
    if (shards == 1) return run_shard(0);
    Status second;
    std::thread other([&] { second = run_shard(1); });
    Status first = run_shard(0);
    other.join();
    if (stop.stop_requested()) return fail(cancelled());
    // The failure that ended the call, not the stop it caused in the other shard.
    if (!first && !is_cancelled(first.error())) return first;
    if (!second) return second;
    return first;
}

}  // namespace shared::adaptive_download
