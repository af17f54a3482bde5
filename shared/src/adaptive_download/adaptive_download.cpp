#include "shared/adaptive_download/adaptive_download.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "shared/adaptive_download/file_lanes.hpp"
#include "shared/adaptive_download/temp_target.hpp"
#include "shared/http/http.hpp"
#include "shared/http/transfer_set.hpp"
#include "shared/logs.hpp"
#include "shared/platform/platform.hpp"
#include "shared/runtime.hpp"
#include "shared/utils.hpp"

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
constexpr std::size_t MAX_QUEUED_BYTES = 64u << 20;
constexpr unsigned MAX_LANES = 4;

// What the transfer and the disk lane share of one file. The lane alone touches
// the target; a failure it meets is recorded here for the transfer to see.
struct Disk {
    explicit Disk(const DownloadEntry& e) : target(e) {}
    void record(Status st) {
        if (st || failed.load(std::memory_order_relaxed)) return;
        error = std::move(st).error();
        failed.store(true, std::memory_order_release);
    }
    detail::TempTarget target;
    std::optional<Error> error;  // set before `failed`
    std::atomic<bool> failed{false};
};

// One file's transfer. Its body is handed to the file's disk lane, which writes
// and hashes it, so the transfers never wait for the disk or the digest.
class FileDownload final : public http::StreamSink {
  public:
    FileDownload(DownloadEntry e, const Settings& s, detail::FileLanes& lanes)
        : entry(std::move(e)),
          settings_(s),
          lanes_(lanes),
          // One lane per path: a retry's steps come after those of the attempt before.
          lane_(std::hash<std::string>{}(entry.path.lexically_normal().native())),
          disk_(std::make_shared<Disk>(entry)),
          start_(Clock::now()) {}

    Status on_head(const http::ResponseHead&) override {
        head_ = true;
        last_activity_ = Clock::now();
        lanes_.post(lane_, [d = disk_] { d->record(d->target.open()); });
        return {};
    }

    Status on_chunk(std::string_view chunk) override {
        if (disk_->failed.load(std::memory_order_acquire)) return fail(*disk_->error);
        lanes_.post(
            lane_,
            [d = disk_, data = std::string(chunk)] {
                if (!d->failed.load(std::memory_order_relaxed)) d->record(d->target.write(data));
            },
            chunk.size());
        last_activity_ = Clock::now();
        return {};
    }

    // When the transfer must have shown progress: the response head within the
    // response limit, then each chunk within the chunk limit of the one before.
    std::optional<Clock::time_point> deadline() const {
        if (finishing_) return std::nullopt;
        return head_ ? last_activity_ + settings_.chunk_timeout
                     : start_ + settings_.response_timeout;
    }

    // Time the driver spent waiting for the disk is no transfer's stall.
    void credit(Clock::duration d) {
        start_ += d;
        last_activity_ += d;
    }

    Error stall_error() const {
        return Error(StallTimeout{
            entry.url, head_ ? settings_.chunk_timeout : settings_.response_timeout, !head_});
    }

    // The body arrived whole: the lane puts the file in place and hands `done`
    // the elapsed milliseconds or the error.
    void finish(std::function<void(Result<u128>)> done) {
        finishing_ = true;
        lanes_.post(lane_, [d = disk_, start = start_, done = std::move(done)] {
            if (!d->failed.load(std::memory_order_acquire)) d->record(d->target.commit());
            if (d->failed.load(std::memory_order_acquire)) {
                d->target.abandon();
                done(fail(*d->error));
                return;
            }
            done(static_cast<u128>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)
                    .count()));
        });
    }

    void abandon() {
        lanes_.post(lane_, [d = disk_] { d->target.abandon(); });
    }

    // The failure was the disk's (a write, the digest, the rename), never the
    // network's, whatever its system text says.
    bool disk_failed() const { return disk_->failed.load(std::memory_order_acquire); }

    DownloadEntry entry;

  private:
    const Settings& settings_;
    detail::FileLanes& lanes_;
    std::size_t lane_;
    std::shared_ptr<Disk> disk_;
    Clock::time_point start_;
    Clock::time_point last_activity_;
    bool head_ = false;
    bool finishing_ = false;
};

// Outcomes of files that the lanes put in place (or failed to), for the driver.
class Finished {
  public:
    void push(http::TransferSet::Id id, Result<u128> r) {
        std::lock_guard lock(mutex_);
        items_.emplace_back(id, std::move(r));
    }
    std::vector<std::pair<http::TransferSet::Id, Result<u128>>> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(items_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<http::TransferSet::Id, Result<u128>>> items_;
};

// One transfer per path: the last entry naming a path wins, as in the check.
std::vector<DownloadEntry> unique_by_path(std::vector<DownloadEntry> entries) {
    std::unordered_set<std::string> seen;
    std::vector<DownloadEntry> out;
    out.reserve(entries.size());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (seen.insert(it->path.lexically_normal().native()).second) out.push_back(std::move(*it));
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

bool is_timeout_error(const Error& e) {
    if (const http::HttpError* h = http::as_http_error(e)) return h->is_timeout() || h->is_closed();
    if (e.get_if<StallTimeout>() != nullptr) return true;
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
    std::vector<DownloadEntry> pending = unique_by_path(std::move(entries));
    progress->set_length(pending.size());
    http::ClientSettings client_settings;
    client_settings.connect_timeout = settings.connect_timeout;
    http::Client client = TRY(http::Client::build(client_settings));
    if (pending.empty()) return {};

    // Destroyed in reverse: the lanes run out first (their last steps report to
    // `finished` and wake `transfers`), then the transfers end, then the files.
    std::map<http::TransferSet::Id, std::unique_ptr<FileDownload>> running;
    http::TransferSet transfers(client, stop);
    Finished finished;
    detail::FileLanes lanes(std::min(MAX_LANES, platform::logical_cpus()), MAX_QUEUED_BYTES);
    ConcurrencyControl control;
    SlidingWindow window(Clock::now, settings.window);
    http::TransferSet::Id next_id = 0;

    auto start_more = [&]() -> Status {
        while (!pending.empty() && can_spawn_more(running.size(), control.concurrency())) {
            auto download =
                std::make_unique<FileDownload>(std::move(pending.back()), settings, lanes);
            pending.pop_back();
            http::TransferSet::Id id = next_id++;
            if (Status s = transfers.add(id, http::Request::get(download->entry.url), *download);
                !s) {
                logger()->debug("Error downloading {}: {}", download->entry.url, s.error().debug());
                return s;
            }
            running.emplace(id, std::move(download));
        }
        return {};
    };

    // One completion: a success, a retry, or the end of the run.
    auto complete = [&](http::TransferSet::Id id, Result<u128> outcome) -> Status {
        auto it = running.find(id);
        if (it == running.end()) return {};
        std::unique_ptr<FileDownload> download = std::move(it->second);
        running.erase(it);
        bool success = outcome.has_value();
        if (success) {
            progress->inc(1);
        } else {
            const Error& e = outcome.error();
            if (download->disk_failed() || (!is_timeout_error(e) && !utils::is_connect_error(e))) {
                logger()->debug("Error downloading {}: {}", download->entry.url, e.debug());
                return fail(std::move(outcome).error());
            }
            logger()->debug("Timeout downloading {}", download->entry.url);
            pending.push_back(std::move(download->entry));
        }
        auto [ratio, mean] = window.add_and_calculate(success, success ? *outcome : 0);
        if (control.on_completion(success, ratio, mean) == ConcurrencyControl::Verdict::GiveUp)
            return fail(AdaptiveDownloadError::ConnectionTimeout);
        return start_more();
    };

    TRY(start_more());
    Clock::duration disk_waits = lanes.waited();
    while (!running.empty()) {
        Clock::time_point now = Clock::now();
        Clock::time_point nearest = now + MAX_WAIT;
        for (const auto& [id, d] : running)
            if (auto at = d->deadline()) nearest = std::min(nearest, *at);
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(nearest - now, Clock::duration::zero()));
        std::vector<http::TransferSet::Done> done = transfers.run(wait);
        if (stop.stop_requested()) return fail(cancelled());

        now = Clock::now();
        if (Clock::duration waited = lanes.waited(); waited != disk_waits) {
            for (auto& [id, d] : running) d->credit(waited - disk_waits);
            disk_waits = waited;
        }
        for (const auto& [id, d] : running) {
            auto at = d->deadline();
            if (!at || *at > now) continue;
            bool ended = std::any_of(done.begin(), done.end(),
                                     [id = id](const auto& x) { return x.id == id; });
            if (ended) continue;
            transfers.remove(id);
            done.push_back({id, fail(d->stall_error())});
        }

        for (http::TransferSet::Done& d : done) {
            auto it = running.find(d.id);
            if (it == running.end()) continue;
            if (d.result) {
                it->second->finish([&finished, &transfers, id = d.id](Result<u128> r) {
                    finished.push(id, std::move(r));
                    transfers.wake();
                });
            } else {
                it->second->abandon();
                TRY(complete(d.id, fail(std::move(d.result).error())));
            }
        }
        for (auto& [id, outcome] : finished.take()) TRY(complete(id, std::move(outcome)));
    }
    return {};
}

}  // namespace shared::adaptive_download
