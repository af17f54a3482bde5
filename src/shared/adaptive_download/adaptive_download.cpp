#include "shared/adaptive_download/adaptive_download.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "shared/adaptive_download/file_lanes.hpp"
#include "shared/adaptive_download/temp_target.hpp"
#include "shared/http/http.hpp"
#include "shared/http/transfer_set.hpp"
#include "shared/logs.hpp"
#include "shared/platform/platform.hpp"
#include "shared/runtime/runtime.hpp"
#include "shared/utils/connect_error.hpp"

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
// A request on a new connection is overdue after four usual answer times, but never
// before this: a local server's answer times are too short to tell a wait from noise.
constexpr std::chrono::milliseconds MIN_OVERDUE{2};
// A step up of a server's limit that was taken back waits twice as many answers before
// the next one, up to this many doublings.
constexpr unsigned MAX_FAILED_RAISES = 5;
// How often one entry's request is withdrawn as unanswered; after that it waits for its
// answer like any other, so an entry never goes round for ever.
constexpr unsigned MAX_UNANSWERED = 4;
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

// One server of a run (scheme, host and port) as the run's transfers see it. Many
// servers serve a handful of connections at once and accept more, which then get no
// answer until a served one is let go; the run learns that number here and follows it:
// down when a connection beyond the served ones goes unanswered, up again when every
// connection it keeps has delivered for a while.
struct Host {
    explicit Host(std::string n) : name(std::move(n)) {}
    std::string name;
    // Under Shared::mutex.
    std::size_t in_flight = 0;  // transfers on the network, not those putting a body in place
    std::size_t finishing = 0;  // ... and those
    std::array<std::size_t, 2> in_flight_in{};  // by shard
    std::size_t limit = MAX_CONCURRENCY;
    bool limited = false;
    // Transfers whose new connection has waited several usual answer times: no more are
    // started until they are answered or judged, so a burst never opens dozens of them.
    std::size_t overdue = 0;
    std::size_t overdue_at = 0;  // in_flight when the first of them was seen
    std::uint64_t answers_at_change = 0;
    bool raised = false;         // the last change of the limit was a step up
    unsigned failed_raises = 0;  // steps up taken back in a row
    // From the transfers of every shard.
    std::atomic<std::uint64_t> epoch{0};    // changes of the limit
    std::atomic<std::uint64_t> answers{0};  // response heads received
    // Requests written on a connection the server is known to serve (it answered on it,
    // or it was left open by an earlier transfer), not yet answered in full; the most at
    // once since the limit last changed.
    std::atomic<std::size_t> in_service{0};
    std::atomic<std::size_t> peak{0};
    // The most connections served at once since the limit last changed, at least one.
    std::size_t served_at_once() const {
        return std::max<std::size_t>(1, std::max(peak.load(std::memory_order_relaxed),
                                                 in_service.load(std::memory_order_relaxed)));
    }
    // Requests sent on a new connection and not yet answered.
    std::atomic<std::size_t> waiting_new{0};
    // A response left its connection open, or a request went out on a reused one.
    std::atomic<bool> keeps_connections{false};
    std::atomic<std::int64_t> usual_answer_us{0};  // smoothed time from request to head
    std::atomic<bool> answered_on_kept{false};     // a request on a kept one was answered
};

// Header tokens and host names compare without ASCII case.
void lower_ascii(std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

// "scheme://host:port" of a URL, lower case, without user info: what one server is.
std::string host_key(std::string_view url) {
    std::size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    std::string key(url.substr(0, end));
    if (std::size_t at = key.rfind('@'); at != std::string::npos && at >= start)
        key.erase(start, at + 1 - start);
    lower_ascii(key);
    return key;
}

// The server closes the connection after this response.
bool closes(const http::ResponseHead& head) {
    std::optional<std::string> connection = head.header("Connection");
    if (!connection) return false;
    lower_ascii(*connection);
    return connection->find("close") != std::string::npos;
}

// An entry still to fetch, with what the run worked out once about its path.
struct Pending {
    DownloadEntry entry;
    // One lane per file: a retry's steps come after those of the attempt before.
    std::size_t lane = 0;
    // Its usual temporary name is another entry's target.
    bool unique_temp = false;
    Host* host = nullptr;
    // Its requests withdrawn so far as unanswered.
    unsigned unanswered = 0;
};

// One file's transfer. Its body is gathered into pooled buffers that go to the
// file's disk lane, which writes and hashes them, so the transfers never wait for
// the disk or the digest. A body that fits one buffer reaches the lane in one job
// with the creation and the rename.
class FileDownload final : public http::StreamSink, public http::RequestObserver {
  public:
    FileDownload(Pending p, const Settings& s, detail::FileLanes& lanes, detail::BufferPool& pool)
        : entry(std::move(p.entry)),
          settings_(s),
          lanes_(lanes),
          pool_(pool),
          lane_(p.lane),
          unique_temp_(p.unique_temp),
          host_(*p.host),
          unanswered_(p.unanswered),
          disk_(std::make_shared<Disk>(entry, unique_temp_)),
          start_(Clock::now()) {}
    ~FileDownload() override { leave_service(); }
    FileDownload(const FileDownload&) = delete;
    FileDownload& operator=(const FileDownload&) = delete;

    void on_request(bool fresh) noexcept override {
        sent_at_ = Clock::now();
        answers_before_ = host_.answers.load(std::memory_order_relaxed);
        epoch_ = host_.epoch.load(std::memory_order_relaxed);
        fresh_ = fresh;
        wait_on_new(fresh);
        // A connection left open by an earlier transfer is one the server serves; one that
        // curl found closed and made anew is not, until it is answered.
        if (fresh) {
            exit_service();
        } else {
            host_.keeps_connections.store(true, std::memory_order_relaxed);
            enter_service();
        }
    }

    Status on_head(const http::ResponseHead& head) override {
        // No range is ever asked for, so only a 200 carries the file.
        if (head.status != 200)
            return fail(UnexpectedStatus{http::redacted_url(entry.url), head.status});
        if (entry.size && head.content_length && *head.content_length > *entry.size)
            return fail(SizeMismatch{entry.path, *entry.size, *head.content_length});
        head_ = true;
        last_activity_ = Clock::now();
        if (!host_.keeps_connections.load(std::memory_order_relaxed) && !closes(head))
            host_.keeps_connections.store(true, std::memory_order_relaxed);
        window_start_ = last_activity_;
        wait_on_new(false);
        enter_service();
        // Bytes that arrive are the body itself, unless it comes encoded.
        const std::optional<std::string> encoding = head.header("Content-Encoding");
        if (!encoding || *encoding == "identity") body_length_ = head.content_length;
        if (body_length_ == 0u) exit_service();
        host_.answers.fetch_add(1, std::memory_order_relaxed);
        if (sent_at_) note_answer_time(*sent_at_, last_activity_);
        return {};
    }

    Status on_chunk(std::string_view chunk) override {
        if (disk_->failed.load(std::memory_order_acquire)) return fail(*disk_->error);
        received_ += chunk.size();
        window_bytes_ += chunk.size();
        // The server's part is done with the body's last byte, and the connection may go
        // to the next request (another shard's too) before this transfer is seen to end:
        // counted on, it would be two served at once where the server serves one.
        if (body_length_ && received_ >= *body_length_) exit_service();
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
    std::optional<Clock::time_point> deadline(Clock::time_point now) const {
        if (finishing_) return std::nullopt;
        if (!head_) {
            Clock::time_point at = start_ + settings_.response_timeout;
            // Until the wait is long enough to judge; after it, any wake-up judges.
            if (judged() && *sent_at_ + unanswered_after() > now)
                at = std::min(at, *sent_at_ + unanswered_after());
            if (const auto after = overdue_after();
                judged() && after && !counted_overdue && *sent_at_ + *after > now)
                at = std::min(at, *sent_at_ + *after);
            return at;
        }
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
            if (unanswered(now))
                return Error(Unanswered{
                    entry.url,
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - *sent_at_)});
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
        if (sent_at_) *sent_at_ += d;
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

    // The body arrived whole and went to be put in place.
    bool finishing() const { return finishing_; }

    // The failure was the disk's (a write, the digest, the rename), never the
    // network's, whatever its system text says.
    bool disk_failed() const { return disk_->failed.load(std::memory_order_acquire); }

    // The entry again, for a retry.
    Pending retry() && { return {std::move(entry), lane_, unique_temp_, &host_, unanswered_}; }
    // The same after its request was withdrawn as unanswered.
    Pending withdrawn() && {
        ++unanswered_;
        return std::move(*this).retry();
    }

    Host& host() const { return host_; }

    // The limit's change count when the request went out.
    std::uint64_t epoch() const { return epoch_; }

    // The request waits on a new connection while nothing else of the server's is
    // served, and no idle connections were closed for it since the server last answered.
    // It may wait for a place that an idle connection of the run holds, or for a slow
    // answer: closing the idle connections frees such a place and costs a slow answer
    // nothing, where dropping the request would have it asked for twice.
    bool waits_alone(Clock::time_point now) const {
        if (!judged() || now < *sent_at_ + unanswered_after()) return false;
        const std::uint64_t answers = host_.answers.load(std::memory_order_relaxed);
        return answers != 0 && answers != freed_at_ &&
               host_.in_service.load(std::memory_order_relaxed) == 0;
    }
    void freed_places() { freed_at_ = host_.answers.load(std::memory_order_relaxed); }

    // Meanwhile the server answered twice for each connection it served at once: it left
    // this one waiting for a place, as an unanswered one, though its served connections
    // have nothing to answer by now.
    bool passed_over() const {
        const std::size_t served = host_.served_at_once();
        return host_.answers.load(std::memory_order_relaxed) - answers_before_ >= 2 * served;
    }

    // The request went out on a new connection and has had no answer for several of
    // the server's usual answer times.
    bool overdue(Clock::time_point now) const {
        if (!judged()) return false;
        const auto after = overdue_after();
        return after && now >= *sent_at_ + *after;
    }

    // The transfer is off the network: its body has arrived, or it failed or was dropped.
    void leave_service() noexcept {
        wait_on_new(false);
        exit_service();
    }

    DownloadEntry entry;
    bool counted_overdue = false;  // in the host's `overdue`; the run keeps it

  private:
    void wait_on_new(bool waiting) noexcept {
        if (waiting == waiting_new_) return;
        waiting_new_ = waiting;
        if (waiting)
            host_.waiting_new.fetch_add(1, std::memory_order_relaxed);
        else
            host_.waiting_new.fetch_sub(1, std::memory_order_relaxed);
    }

    void exit_service() noexcept {
        if (!in_service_) return;
        in_service_ = false;
        host_.in_service.fetch_sub(1, std::memory_order_relaxed);
    }

    void enter_service() noexcept {
        if (in_service_) return;
        in_service_ = true;
        const std::size_t n = host_.in_service.fetch_add(1, std::memory_order_relaxed) + 1;
        std::size_t peak = host_.peak.load(std::memory_order_relaxed);
        while (peak < n && !host_.peak.compare_exchange_weak(peak, n, std::memory_order_relaxed)) {
        }
    }

    // A request waiting on a new connection, to a server that keeps connections open: one
    // beyond its workers waits until a kept one has been idle for the server's keep-alive
    // time. A server that closes each connection after its response frees a worker with
    // every answer, so a connection in its queue is soon served and never judged.
    bool judged() const {
        return waiting_new_ && unanswered_ < MAX_UNANSWERED &&
               host_.keeps_connections.load(std::memory_order_relaxed);
    }

    // Nothing is overdue before the server's answer time is known.
    std::optional<Clock::duration> overdue_after() const {
        const auto usual =
            std::chrono::microseconds(host_.usual_answer_us.load(std::memory_order_relaxed));
        if (usual.count() == 0) return std::nullopt;
        return std::max<Clock::duration>(usual * 4, MIN_OVERDUE);
    }

    Clock::duration unanswered_after() const {
        const auto usual =
            std::chrono::microseconds(host_.usual_answer_us.load(std::memory_order_relaxed));
        return std::max<Clock::duration>(settings_.unanswered_wait, usual * 10);
    }

    // The request went out on a new connection long ago and the server did not take it:
    // meanwhile its served connections answered about twice each.
    bool unanswered(Clock::time_point now) const {
        if (!judged() || now < *sent_at_ + unanswered_after()) return false;
        const std::size_t serving = host_.in_service.load(std::memory_order_relaxed);
        if (serving == 0) return false;
        const std::uint64_t answers = host_.answers.load(std::memory_order_relaxed);
        return answers - answers_before_ >= 2 * serving;
    }

    // A request on a new connection may have waited for a worker, which is no answer
    // time: once one on a kept connection is answered, only those count, from it on.
    void note_answer_time(Clock::time_point sent, Clock::time_point answered) noexcept {
        const std::int64_t took =
            std::chrono::duration_cast<std::chrono::microseconds>(answered - sent).count();
        bool first_kept = false;
        if (!fresh_)
            first_kept = !host_.answered_on_kept.exchange(true, std::memory_order_relaxed);
        else if (host_.answered_on_kept.load(std::memory_order_relaxed))
            return;
        const std::int64_t usual = host_.usual_answer_us.load(std::memory_order_relaxed);
        host_.usual_answer_us.store(usual == 0 || first_kept ? took : (usual * 7 + took) / 8,
                                    std::memory_order_relaxed);
    }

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
    Host& host_;
    unsigned unanswered_;
    std::shared_ptr<Disk> disk_;
    std::optional<Clock::time_point> sent_at_;  // the last request went out
    bool fresh_ = false;                        // ... on a new connection
    std::uint64_t answers_before_ = 0;          // the server's answers by then
    std::uint64_t epoch_ = 0;                   // ... and its limit's change count
    std::uint64_t freed_at_ = 0;                // the server's answers when places were freed
    bool waiting_new_ = false;                  // ... on a new connection, and no answer yet
    bool in_service_ = false;                   // counted in the host's `in_service`
    Clock::time_point start_;
    Clock::time_point last_activity_;
    Clock::time_point window_start_;
    std::uint64_t received_ = 0;
    std::uint64_t window_bytes_ = 0;
    bool head_ = false;
    std::optional<std::uint64_t> body_length_;  // announced, and not encoded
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
std::vector<Pending> plan_entries(std::vector<DownloadEntry> entries, std::deque<Host>& hosts) {
    std::unordered_set<std::string> targets;
    std::unordered_map<std::string, Host*> by_name;
    std::vector<Pending> out;
    out.reserve(entries.size());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        std::string key = files::file_key(it->path);
        const std::size_t lane = std::hash<std::string>{}(key);
        if (!targets.insert(std::move(key)).second) continue;
        std::string name = host_key(it->url);
        Host*& host = by_name[name];
        if (host == nullptr) host = &hosts.emplace_back(std::move(name));
        out.push_back({std::move(*it), lane, false, host});
    }
    std::reverse(out.begin(), out.end());
    for (Pending& p : out) {
        fs::path tmp = p.entry.path;
        tmp += ".tmp";
        p.unique_temp = targets.contains(files::file_key(tmp));
    }
    return out;
}

// A request that the run dropped itself, for the server's connection limit.
bool withdrawal(const Error& e) {
    return e.get_if<Unanswered>() != nullptr;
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
    Shared(progress::CounterHandle bar, const Settings& settings)
        : progress(std::move(bar)), window(Clock::now, settings.window) {}

    std::mutex mutex;
    // A shard with nothing running waits here for a free slot or the end.
    std::condition_variable_any changed;
    std::deque<Host> hosts;  // before `pending`, whose entries point into it
    std::atomic<bool> any_limited{false};
    // Asks every shard to close its idle connections, each time it grows.
    std::atomic<std::uint64_t> free_places{0};
    std::vector<Pending> pending;
    std::size_t running = 0;  // transfers running in all shards
    progress::CounterHandle progress;
    ConcurrencyControl control;
    SlidingWindow window;
    // Each shard's transfers, while it runs: a shard that lets another start a transfer
    // to a server with a limit wakes it, for its wait may be long.
    std::array<http::TransferSet*, 2> sets{};

    // Under the mutex.
    void wake_others(std::size_t index) const {
        for (std::size_t i = 0; i < sets.size(); ++i)
            if (i != index && sets[i] != nullptr) sets[i]->wake();
    }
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
          lanes_(lanes_per_shard(shards), MAX_QUEUED_BYTES / shards) {
        std::lock_guard lock(shared_.mutex);
        shared_.sets[index_] = &transfers_;
    }
    ~Run() {
        std::lock_guard lock(shared_.mutex);
        shared_.sets[index_] = nullptr;
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    Status execute() {
        TRY(start_more());
        disk_waits_ = lanes_.waited();
        for (;;) {
            if (running_.empty()) {
                // Its idle connections would hold places of a server with a limit,
                // which the other shard's transfers wait for.
                if (shards_ > 1 && shared_.any_limited.load(std::memory_order_relaxed))
                    transfers_.close_connections();
                // No slot for this shard (the concurrency is below the number of
                // shards), or nothing to start while another shard's transfers may
                // still end in retries: until there is, or all is done.
                std::unique_lock lock(shared_.mutex);
                shared_.changed.wait(lock, stop_, [&] {
                    return freeing_asked() || (shared_.pending.empty() ? shared_.running == 0
                                                                       : next_entry().has_value());
                });
                if (stop_.stop_requested()) return fail(cancelled());
                if (freeing_asked()) {
                    lock.unlock();
                    free_places();
                    continue;
                }
                if (shared_.pending.empty()) return {};
                lock.unlock();
                TRY(start_more());
                continue;
            }
            std::vector<http::TransferSet::Done> done = transfers_.run(next_wait());
            if (stop_.stop_requested()) return fail(cancelled());
            credit_disk_waits();
            add_stalled(done);
            if (freeing_asked()) free_places();
            for (http::TransferSet::Done& d : done) TRY(transfer_ended(d));
            for (auto& [id, outcome] : finished_.take()) TRY(complete(id, std::move(outcome)));
            if (shared_.any_limited.load(std::memory_order_relaxed)) limit_connections();
        }
    }

  private:
    using Id = http::TransferSet::Id;

    bool freeing_asked() const {
        return shared_.free_places.load(std::memory_order_relaxed) != freed_seen_;
    }

    // Closes this shard's idle connections, as another shard or this one asked.
    void free_places() {
        freed_seen_ = shared_.free_places.load(std::memory_order_relaxed);
        if (running_.empty()) {
            transfers_.close_connections();
            return;
        }
        const std::size_t closed = transfers_.close_idle_connections();
        if (closed > 0) logger()->debug("Closed {} idle connections", closed);
    }

    // This shard's part of `n`; the first shards take what does not divide.
    std::size_t part(std::size_t n) const { return n / shards_ + (index_ < n % shards_ ? 1 : 0); }

    // This shard's part of the concurrency.
    std::size_t share() const { return part(shared_.control.concurrency().load()); }

    // Under the mutex: whether a server takes another transfer of this shard. A
    // server with a limit has it split between the shards like the concurrency, so
    // that neither shard's connections (idle ones too) hold places the other waits for.
    // While some of its transfers wait overdue on new connections, no more new ones are
    // opened; a transfer that an idle connection of the shard can take still starts, or
    // the overdue ones could hold back the very answers they wait for.
    bool has_room(const Host& h) const {
        if (h.overdue > 0 && h.in_flight >= h.overdue_at && !transfers_.has_idle_connection())
            return false;
        return !h.limited || (h.in_flight < h.limit && h.in_flight_in[index_] < part(h.limit));
    }

    // Under the mutex: the pending entry to start next, the last one whose server has
    // room; none when this shard has no slot.
    std::optional<std::size_t> next_entry() const {
        if (shared_.pending.empty() || running_.size() >= share()) return std::nullopt;
        for (std::size_t i = shared_.pending.size(); i-- > 0;)
            if (has_room(*shared_.pending[i].host)) return i;
        return std::nullopt;
    }

    // Once a server has a limit, this shard keeps no more connections open than its
    // part of what the run's servers serve, so that none sits idle on a place that
    // the other shard's new connection waits for.
    void limit_connections() {
        std::size_t served = 0;
        {
            std::lock_guard lock(shared_.mutex);
            for (const Host& h : shared_.hosts)
                served += part(h.limited ? h.limit : MAX_CONCURRENCY);
        }
        const std::size_t n = std::min(served, share());
        if (n == connection_limit_) return;
        connection_limit_ = n;
        transfers_.limit_connections(n);
    }

    // Under the mutex: a new limit for a server, from which its epoch starts afresh.
    void set_limit(Host& h, std::size_t limit, bool raised) {
        h.limit = limit;
        h.limited = limit < MAX_CONCURRENCY;
        h.raised = raised;
        h.answers_at_change = h.answers.load(std::memory_order_relaxed);
        h.peak.store(h.in_service.load(std::memory_order_relaxed), std::memory_order_relaxed);
        h.epoch.fetch_add(1, std::memory_order_relaxed);
        shared_.any_limited.store(true, std::memory_order_relaxed);
        logger()->debug("Connections to {} limited to {}", h.name, limit);
    }

    // Under the mutex, for a transfer sent in epoch `epoch` that got no answer on a new
    // connection: the server serves as many connections as were served at once since the
    // limit last changed. A transfer sent before that change is evidence already weighed.
    void lower_limit(Host& h, std::uint64_t epoch) {
        if (epoch != h.epoch.load(std::memory_order_relaxed)) return;
        const std::size_t served = h.served_at_once();
        if (h.limited && served >= h.limit) return;
        if (h.raised) h.failed_raises = std::min(h.failed_raises + 1, MAX_FAILED_RAISES);
        set_limit(h, served, false);
    }

    // Under the mutex, as one of a server's transfers comes off the network with its
    // body: when the limit is what holds the server's transfers back, as many of its
    // connections as it allows were served at once, and each has answered twice (more
    // after steps up that were taken back) since it was set, one more connection is
    // tried. Should it go unanswered, the limit falls back.
    void maybe_raise(Host& h) {
        if (!h.limited || h.in_flight < h.limit) return;
        if (h.peak.load(std::memory_order_relaxed) < h.limit) return;
        const std::uint64_t needed = (2 * static_cast<std::uint64_t>(h.limit)) << h.failed_raises;
        if (h.answers.load(std::memory_order_relaxed) - h.answers_at_change < needed) return;
        if (h.raised) h.failed_raises = 0;  // the last step up held
        set_limit(h, h.limit + 1, true);
    }

    // Under the mutex: a transfer is off the network, its connection free for the next.
    void left_network(FileDownload& d, bool answered) {
        Host& h = d.host();
        const bool wake = h.limited || h.overdue > 0;
        if (answered) {
            maybe_raise(h);
            ++h.finishing;
        }
        d.leave_service();
        if (d.counted_overdue) {
            d.counted_overdue = false;
            --h.overdue;
        }
        --h.in_flight;
        --h.in_flight_in[index_];
        // After the counts, which a woken shard judges its waiting transfers by.
        if (wake) shared_.wake_others(index_);
    }

    // Starts pending entries, the last first, while the concurrency allows.
    Status start_more() {
        for (;;) {
            Pending next;
            {
                std::lock_guard lock(shared_.mutex);
                const std::optional<std::size_t> at = next_entry();
                if (!at) return {};
                auto it = shared_.pending.begin() + static_cast<std::ptrdiff_t>(*at);
                next = std::move(*it);
                shared_.pending.erase(it);
                ++shared_.running;
                ++next.host->in_flight;
                ++next.host->in_flight_in[index_];
            }
            auto download =
                std::make_unique<FileDownload>(std::move(next), settings_, lanes_, pool_);
            const Id id = next_id_++;
            if (Status s = transfers_.add(id, http::Request::get(download->entry.url), *download,
                                          true, download.get());
                !s) {
                logger()->debug("Error downloading {}: {}", download->entry.url, s.error().debug());
                return s;
            }
            running_.emplace(id, std::move(download));
        }
    }

    // Whether a transfer waits alone now, with every transfer to its server waiting
    // on a new connection: none is about to go out on one the server serves. While a
    // body of the server's is put in place, its slot is taken, and the connection it
    // came on is idle with work still to start on it; closing that would cost a new one.
    bool alone(const FileDownload& d, Clock::time_point now) const {
        if (!d.waits_alone(now)) return false;
        std::lock_guard lock(shared_.mutex);
        const Host& h = d.host();
        return h.in_flight == h.waiting_new.load(std::memory_order_relaxed) && h.finishing == 0;
    }

    // Until the nearest deadline of a running transfer, at most MAX_WAIT; none when a
    // transfer waits alone already, as it may since the last look when the server's
    // last served transfer ended.
    std::chrono::milliseconds next_wait() const {
        const Clock::time_point now = Clock::now();
        Clock::time_point nearest = now + MAX_WAIT;
        for (const auto& [id, d] : running_) {
            if (alone(*d, now)) return std::chrono::milliseconds::zero();
            if (auto at = d->deadline(now)) nearest = std::min(nearest, *at);
        }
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

    // Ends the transfers past their deadline that did not end by themselves, counts
    // those whose new connection is overdue, or no longer so, and has the idle
    // connections closed for those that wait alone.
    void add_stalled(std::vector<http::TransferSet::Done>& done) {
        const Clock::time_point now = Clock::now();
        bool freeing = false;
        for (const auto& [id, d] : running_) {
            const bool ended = std::any_of(done.begin(), done.end(),
                                           [id = id](const auto& x) { return x.id == id; });
            if (ended) continue;
            if (alone(*d, now)) {
                std::lock_guard lock(shared_.mutex);
                d->freed_places();
                freeing = true;
                if (d->passed_over()) lower_limit(d->host(), d->epoch());
            }
            if (d->overdue(now) != d->counted_overdue) {
                {
                    std::lock_guard lock(shared_.mutex);
                    Host& h = d->host();
                    d->counted_overdue = !d->counted_overdue;
                    if (d->counted_overdue && h.overdue++ == 0) h.overdue_at = h.in_flight;
                    if (!d->counted_overdue) {
                        --h.overdue;
                        shared_.wake_others(index_);
                    }
                }
                shared_.changed.notify_all();
            }
            std::optional<Error> stall = d->check(now);
            if (!stall) continue;
            transfers_.remove(id);
            done.push_back({id, fail(std::move(*stall))});
        }
        if (!freeing) return;
        shared_.free_places.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard lock(shared_.mutex);
            shared_.wake_others(index_);
        }
        shared_.changed.notify_all();
    }

    // A body that arrived whole goes to its lane to be put in place; a failed
    // transfer completes at once.
    Status transfer_ended(http::TransferSet::Done& d) {
        auto it = running_.find(d.id);
        if (it == running_.end()) return {};
        {
            std::lock_guard lock(shared_.mutex);
            left_network(*it->second, d.result.has_value());
        }
        shared_.changed.notify_all();
        if (!d.result) {
            it->second->abandon();
            return complete(d.id, fail(std::move(d.result).error()));
        }
        it->second->finish([this, id = d.id](Result<u128> r) {
            if (finished_.push(id, std::move(r))) transfers_.wake();
        });
        // Its connection is free: the next transfer to the server reuses it.
        return start_more();
    }

    // One completion: a success, a retry, or the end of the run. A request the run itself
    // withdrew, to follow what its server serves, is no completion: it failed no time
    // limit, so the concurrency does not hear of it.
    Status complete(Id id, Result<u128> outcome) {
        auto it = running_.find(id);
        if (it == running_.end()) return {};
        std::unique_ptr<FileDownload> download = std::move(it->second);
        running_.erase(it);
        const bool success = outcome.has_value();
        if (!success && withdrawal(outcome.error())) {
            logger()->debug("Request for {} withdrawn: {}", download->entry.url,
                            outcome.error().display());
            {
                std::lock_guard lock(shared_.mutex);
                lower_limit(download->host(), download->epoch());
                --shared_.running;
                shared_.pending.push_back(std::move(*download).withdrawn());
                shared_.wake_others(index_);
            }
            shared_.changed.notify_all();
            return start_more();
        }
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
            if (download->finishing()) {
                // The last body of its server put in place: a transfer of the other
                // shard's may wait alone now, which that shard sees only when it looks again.
                Host& h = download->host();
                if (--h.finishing == 0 && h.waiting_new.load(std::memory_order_relaxed) > 0)
                    shared_.wake_others(index_);
            }
            if (success)
                shared_.progress->inc(1);
            else {
                shared_.pending.push_back(std::move(*download).retry());
                shared_.wake_others(index_);
            }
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
    std::size_t connection_limit_ = 0;  // as last set, 0 for none
    std::uint64_t freed_seen_ = 0;      // the last `free_places` acted on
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
    if (e.get_if<StallTimeout>() != nullptr || e.get_if<SlowTransfer>() != nullptr ||
        e.get_if<Unanswered>() != nullptr)
        return true;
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
    Shared shared(std::move(progress), settings);
    shared.pending = plan_entries(std::move(entries), shared.hosts);
    shared.progress->set_length(shared.pending.size());
    http::ClientSettings client_settings;
    client_settings.connect_timeout = settings.connect_timeout;
    // The run's own stall and rate limits apply, which leave out time spent
    // waiting for the disk; a streamed file has no memory cap.
    client_settings.low_speed.reset();
    http::Client client = TRY(http::Client::build(client_settings));
    if (shared.pending.empty()) return {};
    const std::size_t shards = shard_count(settings, shared.pending.size());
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
