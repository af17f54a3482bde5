/*
 * Runs a batch of downloads from one driving loop. download_files keeps a stack of pending entries
 * and a map of running transfers; each transfer feeds a FileDownload, which opens its temporary
 * file on the response head, writes and hashes the chunks, and moves the result into place in
 * finish(). The loop waits until the nearest deadline, turns overdue transfers into stall errors,
 * and handles each ended one. Time-outs and connection failures go back on the stack, while other
 * errors end the run. Each outcome passes through SlidingWindow into ConcurrencyControl, whose
 * limit decides how many transfers start_more may launch next.
 */
#include "adaptive_download.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "hashing.hpp"
#include "http/http.hpp"
#include "http/transfer_set.hpp"
#include "logs.hpp"
#include "utils.hpp"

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

std::string quoted(const fs::path& p) {
    return fmt::format("{:?}", p.string());
}

std::string os_text(int err) {
    return std::error_code(err, std::system_category()).message();
}

Error create_temp_error(const fs::path& tmp, int err) {
    return Error::format("Failed to create temp file {}: {}", quoted(tmp), os_text(err));
}

// One file's transfer: the body goes into a temporary file beside the target,
// hashed on the way, and replaces the target only once complete and matching.
class FileDownload final : public http::StreamSink {
  public:
    // Keeps a reference to the settings, so they must outlive this object. The response limit runs
    // from here, so connecting counts against it.
    FileDownload(DownloadEntry e, const Settings& s)
        : entry(std::move(e)), settings_(s), start_(Clock::now()) {}
    // Covers the early returns of download_files: transfers still running then give up their
    // descriptor, and a one-off temporary file is deleted.
    ~FileDownload() override { abandon(); }
    // A copy would close the same descriptor a second time.
    FileDownload(const FileDownload&) = delete;
    FileDownload& operator=(const FileDownload&) = delete;

    // The temporary file is opened only once a response head arrives, so an attempt that never
    // gets one leaves nothing on disk.
    Status on_head(const http::ResponseHead&) override {
        fs::path parent = entry.path.parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) return fail(io_error(ec));
        }
        TRY(open_temp());
        if (entry.hash) hasher_.emplace(entry.algo);
        // Taken after the disk work, so creating directories and opening the file does not use up
        // the first chunk's time limit.
        last_activity_ = Clock::now();
        head_ = true;
        return {};
    }

    Status on_chunk(std::string_view chunk) override {
        if (hasher_) hasher_->update(chunk);
        const char* p = chunk.data();
        std::size_t left = chunk.size();
        while (left > 0) {
            // write may take only part of the buffer: if it accepts 4096 of 10000 bytes, the loop
            // goes round again with the remaining 5904.
            ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                // A signal interrupted the call before anything was written, so the same bytes are
                // tried again.
                if (errno == EINTR) continue;
                return fail(io_error(std::error_code(errno, std::system_category())));
            }
            // Without this check a write that accepts nothing would repeat forever.
            if (n == 0)
                return fail(io_error(std::make_error_code(std::errc::io_error),
                                     "failed to write whole buffer"));
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        last_activity_ = Clock::now();
        return {};
    }

    // When the transfer must have shown progress: the response head within the
    // response limit, then each chunk within the chunk limit of the one before.
    Clock::time_point deadline() const {
        return head_ ? last_activity_ + settings_.chunk_timeout
                     : start_ + settings_.response_timeout;
    }

    // Picks the limit by the same test as deadline(), so the message names the limit that actually
    // ran out.
    Error stall_error() const {
        return Error(StallTimeout{
            entry.url, head_ ? settings_.chunk_timeout : settings_.response_timeout, !head_});
    }

    // After the body arrived whole: puts the file in place; the elapsed milliseconds.
    Result<u128> finish() {
        // Catches a temporary file that was removed by name during the transfer; the open
        // descriptor would not have noticed.
        struct stat st {};
        if (::stat(tmp_.c_str(), &st) != 0)
            return fail("Temporary file {} does not exist after creation", quoted(tmp_));
        // A hasher exists only if the entry carries a hash, so the dereference below is valid. The
        // digests are compared as text, so upper and lower case differ.
        if (hasher_) {
            std::string computed = hasher_->hex_digest();
            hasher_.reset();
            if (computed != *entry.hash)
                return fail(HashMismatch{entry.path, *entry.hash, std::move(computed)});
        }
        // symlink_status does not follow links, so a link to a directory is replaced as a link and
        // the directory behind it keeps its contents. A missing target is no directory either and
        // goes straight to the rename.
        std::error_code ec;
        // A file or link is replaced by the rename itself, atomically; a directory
        // must go first.
        if (fs::symlink_status(entry.path, ec).type() == fs::file_type::directory) {
            fs::remove_all(entry.path, ec);
            if (ec) return fail(io_error(ec));
        }
        if (::rename(tmp_.c_str(), entry.path.c_str()) != 0)
            return fail("Failed to rename {} to {}: {}", quoted(tmp_), quoted(entry.path),
                        os_text(errno));
        // The lock is held until the file is in place, so no other run can
        // truncate it between the last write and the rename.
        ::close(fd_);
        // With both members cleared, the abandon() in the destructor has nothing left to close or
        // unlink.
        fd_ = -1;
        unique_tmp_ = false;
        // Counted from construction, so it includes connecting and waiting for the head; this is
        // the value the window averages.
        return static_cast<u128>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    }

    // After a failure: the usual temporary file stays for the next attempt to
    // truncate; a one-off name is never reused, so it goes.
    void abandon() {
        // Closing also drops the lock. The members are reset, so the destructor may call this
        // again after an explicit call.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (unique_tmp_) ::unlink(tmp_.c_str());
        unique_tmp_ = false;
    }

    // The driver moves this out to queue a retry, after which the object is only fit to be
    // destroyed.
    DownloadEntry entry;

  private:
    // "<target>.tmp", truncated, under an exclusive lock. When another transfer of
    // the same target (another run, another process) holds it, a one-off name
    // beside it is used instead, so two transfers never write one file.
    Status open_temp() {
        // Staying in the target's directory normally keeps both names on one file system, which
        // rename requires.
        tmp_ = entry.path;
        tmp_ += ".tmp";
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Opened without O_TRUNC, since another transfer may be writing this file; it is
            // emptied only after the lock attempt below.
            int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) return fail(create_temp_error(tmp_, errno));
            // The lock belongs to this open of the file, so two transfers within one process also
            // exclude each other. LOCK_NB makes a held lock fail at once instead of blocking the
            // whole loop.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno == EWOULDBLOCK) {
                    ::close(fd);
                    return open_unique_temp();
                }
                // A file system without locks: go on unlocked.
            } else if (!still_named(fd)) {
                // The holder renamed it into place meanwhile: this inode is a target now.
                ::close(fd);
                // The next attempt opens the name afresh and so creates or finds the current file.
                continue;
            }
            // Drops what an earlier attempt left. Otherwise a 900-byte body over a 1000-byte
            // leftover would keep 100 stale bytes at its end.
            if (::ftruncate(fd, 0) != 0) {
                // Saved first because close may overwrite errno.
                int err = errno;
                ::close(fd);
                return fail(create_temp_error(tmp_, err));
            }
            fd_ = fd;
            return {};
        }
        // The name was renamed away on all three attempts, so stop competing for it.
        return open_unique_temp();
    }

    // Compares device and inode of the open file with those now behind the name. A failed stat, as
    // when the name is gone, counts as no match.
    bool still_named(int fd) const {
        struct stat by_fd {
        }, by_name{};
        return ::fstat(fd, &by_fd) == 0 && ::stat(tmp_.c_str(), &by_name) == 0 &&
               by_fd.st_dev == by_name.st_dev && by_fd.st_ino == by_name.st_ino;
    }

    Status open_unique_temp() {
        // Shared by all transfers of the process; together with the process id it gives names such
        // as "a.bin.4711-0.tmp".
        static std::atomic<std::uint64_t> counter{0};
        tmp_ = entry.path;
        tmp_ += fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1));
        // O_EXCL refuses a name that already exists, so no other file is overwritten.
        int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) return fail(create_temp_error(tmp_, errno));
        fd_ = fd;
        // Set only after the open succeeded, so abandon() never unlinks a file this object did not
        // create.
        unique_tmp_ = true;
        return {};
    }

    const Settings& settings_;
    Clock::time_point start_;
    // Has no meaning until head_ is true; deadline() uses start_ before that.
    Clock::time_point last_activity_;
    bool head_ = false;
    fs::path tmp_;
    int fd_ = -1;
    bool unique_tmp_ = false;
    std::optional<files::Hasher> hasher_;
};

// One transfer per path: the last entry naming a path wins, as in the check.
std::vector<DownloadEntry> unique_by_path(std::vector<DownloadEntry> entries) {
    std::unordered_set<std::string> seen;
    std::vector<DownloadEntry> out;
    out.reserve(entries.size());
    // Walking backwards meets the last entry for a path first, and the reverse below restores the
    // order: a, b, a again gives b and the second a. Paths are compared in normalised form, so
    // "x/./y" equals "x/y", but links are not resolved.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (seen.insert(it->path.lexically_normal().native()).second) out.push_back(std::move(*it));
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace

std::string error_display(AdaptiveDownloadError) {
    return "Connection timed out";
}
std::string error_debug(AdaptiveDownloadError) {
    return "ConnectionTimeout";
}

std::string error_display(const StallTimeout& e) {
    return fmt::format("no {} from {} within {} ms", e.head ? "response" : "data", e.url,
                       e.limit.count());
}
std::string error_debug(const StallTimeout& e) {
    return fmt::format("StallTimeout {{ url: {:?}, limit_ms: {}, head: {} }}", e.url,
                       e.limit.count(), e.head);
}

std::string error_display(const HashMismatch& e) {
    return fmt::format("Hash mismatch for {}: expected {}, computed {}", quoted(e.path), e.expected,
                       e.computed);
}
std::string error_debug(const HashMismatch& e) {
    return fmt::format("HashMismatch {{ path: {}, expected: {:?}, computed: {:?} }}",
                       quoted(e.path), e.expected, e.computed);
}

bool is_timeout_error(const Error& e) {
    if (const http::HttpError* h = http::as_http_error(e); h != nullptr && h->is_timeout())
        return true;
    if (e.get_if<StallTimeout>() != nullptr) return true;
    // Some closed connections are recognised only by their text, so this depends on the exact
    // wording in the error's debug output.
    return e.debug().find("connection closed before message completed") != std::string::npos;
}

bool can_spawn_more(std::size_t running, const std::atomic<std::size_t>& concurrency) {
    return running < concurrency.load();
}

SlidingWindow::SlidingWindow(Now now, Clock::duration length)
    : now_(std::move(now)), length_(length) {}

// The counters and the sum always describe exactly what is in the deque, so no call has to scan
// it. With successes of 100 and 300 ms and one failure in the window, the result is a ratio of 2/3
// and a mean of 200.
std::pair<double, double> SlidingWindow::add_and_calculate(bool success, u128 value) {
    completions_.push_back({now_(), value, success});
    ++total_;
    if (success) {
        ++successes_;
        sum_ += value;
    }
    Clock::time_point now = now_();
    while (!completions_.empty()) {
        const Completion& oldest = completions_.front();
        // Clamped so that a supplied clock running backwards gives age zero. An entry exactly as
        // old as the window still counts.
        Clock::duration age = std::max(Clock::duration::zero(), now - oldest.at);
        if (age <= length_) break;
        --total_;
        if (oldest.success) {
            --successes_;
            sum_ -= oldest.value;
        }
        completions_.pop_front();
    }
    // Empty when even the new completion aged out between the two clock readings; returning here
    // avoids dividing by zero.
    if (total_ == 0) return {1.0, 0.0};
    double ratio = static_cast<double>(successes_) / static_cast<double>(total_);
    double mean =
        successes_ == 0 ? 0.0 : static_cast<double>(sum_) / static_cast<double>(successes_);
    return {ratio, mean};
}

ConcurrencyControl::Verdict ConcurrencyControl::on_completion(bool success, double ratio,
                                                              double mean) {
    // The first four of every five completions end here and affect the limit only through the
    // window.
    if (--countdown_ != 0) return Verdict::Unchanged;
    countdown_ = EVALUATE_EVERY;
    std::size_t k = concurrency_.load();
    std::size_t next = k;
    Verdict verdict = Verdict::Unchanged;
    if (success) {
        // Both bounds are strict: 9 successes out of 10 give 0.9 and do not raise the limit.
        if (ratio > 0.9 && mean < 2000.0) next = std::min(k + 1, MAX_CONCURRENCY);
    } else {
        if (k == 1) {
            ++timeouts_at_min_;
            // The second failed evaluation at one transfer gives up. The two need not be adjacent:
            // a success too slow to raise the limit leaves the count as it is.
            if (timeouts_at_min_ >= 2) return Verdict::GiveUp;
            logger()->warn("Timeouts at min concurrency: {}", timeouts_at_min_);
            verdict = Verdict::Warned;
        }
        // Takes off a quarter, rounded up, so small limits shrink too: 50 becomes 37, 4 becomes 3,
        // 2 becomes 1. At 1 the subtraction gives 0 and max restores 1.
        next = std::max<std::size_t>(1, k - (k + 3) / 4);
    }
    if (next != k) {
        // Arriving at one transfer from above starts a new count, so failures from an earlier stay
        // there do not add up.
        if (next == 1) timeouts_at_min_ = 0;
        concurrency_.exchange(next);
        logger()->debug("New concurrency: {}", next);
        verdict = Verdict::Changed;
    }
    return verdict;
}

Status download_files(std::vector<DownloadEntry> entries, progress::CounterHandle progress,
                      std::stop_token stop) {
    // The temporary Settings lives until the inner call returns, which outlasts every FileDownload
    // referring to it.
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

    // Declared before the transfer set: the set ends its transfers first.
    std::map<http::TransferSet::Id, std::unique_ptr<FileDownload>> running;
    http::TransferSet transfers(client, stop);
    ConcurrencyControl control;
    SlidingWindow window(Clock::now, settings.window);
    http::TransferSet::Id next_id = 0;

    auto start_more = [&]() -> Status {
        while (!pending.empty() && can_spawn_more(running.size(), control.concurrency())) {
            // Entries are taken from the back, so a retry pushed there is the next to start.
            auto download = std::make_unique<FileDownload>(std::move(pending.back()), settings);
            pending.pop_back();
            // Each attempt gets a new id, so a result for an old attempt can never be taken for
            // its retry.
            http::TransferSet::Id id = next_id++;
            // The transfer set is given the object itself; moving the unique_ptr into the map
            // afterwards does not change its address.
            if (Status s = transfers.add(id, http::Request::get(download->entry.url), *download);
                !s) {
                logger()->debug("Error downloading {}: {}", download->entry.url, s.error().debug());
                return s;
            }
            running.emplace(id, std::move(download));
        }
        return {};
    };

    TRY(start_more());
    // Nothing is pending once this map is empty: the limit never falls below 1, so start_more
    // always launches a waiting entry when no transfer is running.
    while (!running.empty()) {
        Clock::time_point now = Clock::now();
        Clock::time_point nearest = now + MAX_WAIT;
        for (const auto& [id, d] : running) nearest = std::min(nearest, d->deadline());
        // Rounded up, so 0.3 ms left waits 1 ms instead of spinning with zero waits until the
        // deadline.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(nearest - now, Clock::duration::zero()));
        std::vector<http::TransferSet::Done> done = transfers.run(wait);
        if (stop.stop_requested()) return fail(http::cancelled_error());

        now = Clock::now();
        for (const auto& [id, d] : running) {
            if (d->deadline() > now) continue;
            // A transfer that ended in this round keeps its real result, even if its deadline has
            // passed meanwhile.
            bool ended = std::any_of(done.begin(), done.end(),
                                     [id = id](const auto& x) { return x.id == id; });
            if (ended) continue;
            // Must come before the object is destroyed below, since the transfer still delivers
            // into it.
            transfers.remove(id);
            done.push_back({id, fail(d->stall_error())});
        }

        for (http::TransferSet::Done& d : done) {
            auto it = running.find(d.id);
            if (it == running.end()) continue;
            std::unique_ptr<FileDownload> download = std::move(it->second);
            running.erase(it);

            // Only a starting value; both branches below replace it.
            Result<u128> outcome = fail(http::cancelled_error());
            if (d.result)
                outcome = download->finish();
            else
                outcome = fail(std::move(d.result).error());
            bool success = outcome.has_value();
            if (success) {
                progress->inc(1);
            } else {
                // Closes the file and frees its lock before start_more can launch the retry, which
                // would otherwise have to use a one-off name.
                download->abandon();
                const Error& e = outcome.error();
                if (!is_timeout_error(e) && !utils::is_connect_error(e)) {
                    logger()->debug("Error downloading {}: {}", download->entry.url, e.debug());
                    return fail(std::move(outcome).error());
                }
                logger()->debug("Timeout downloading {}", download->entry.url);
                pending.push_back(std::move(download->entry));
            }

            auto [ratio, mean] = window.add_and_calculate(success, success ? *outcome : 0);
            if (control.on_completion(success, ratio, mean) == ConcurrencyControl::Verdict::GiveUp)
                return fail(AdaptiveDownloadError::ConnectionTimeout);
            // Called after every completion so a raised limit takes effect at once. A lowered one
            // cancels nothing; new transfers wait until enough running ones have ended.
            TRY(start_more());
        }
    }
    return {};
}

}  // namespace shared::adaptive_download
