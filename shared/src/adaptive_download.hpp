// Fetches many files at once with a number of parallel transfers that adapts to
// how the transfers go: it starts at 4, grows by one (to at most 50) while
// transfers succeed quickly, shrinks by a quarter when they time out, and gives up
// with "Connection timed out" when one transfer at a time keeps timing out.
//
// Each body streams into "<target>.tmp" beside the target, hashed on the way when
// the entry carries a digest, and replaces the target only when it is complete and
// matches. A target is never left partial or wrong, and an old target stays whole
// until its replacement is ready.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "shared/error.hpp"
#include "shared/files.hpp"
#include "shared/progress.hpp"

namespace shared::adaptive_download {

using Clock = std::chrono::steady_clock;
using u128 = unsigned __int128;

inline constexpr std::size_t START_CONCURRENCY = 4;
inline constexpr std::size_t MAX_CONCURRENCY = 50;
inline constexpr unsigned EVALUATE_EVERY = 5;
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{4000};
inline constexpr std::chrono::milliseconds CHUNK_TIMEOUT{4000};
inline constexpr Clock::duration WINDOW_LENGTH = std::chrono::seconds(2);
// A server that accepts a connection but never answers would hold a transfer
// forever; past this the attempt counts as a time-out like a stalled chunk.
inline constexpr std::chrono::milliseconds RESPONSE_TIMEOUT{30000};

enum class AdaptiveDownloadError { ConnectionTimeout };
std::string error_display(AdaptiveDownloadError e);  // "Connection timed out"
std::string error_debug(AdaptiveDownloadError e);    // "ConnectionTimeout"

// No chunk of a body (or no response head) within its time limit.
struct StallTimeout {
    std::string url;
    std::chrono::milliseconds limit;
    bool head;  // waiting for the response head rather than a chunk
};
std::string error_display(const StallTimeout& e);
std::string error_debug(const StallTimeout& e);

// A fetched file whose digest is not the expected one; the target was not touched.
struct HashMismatch {
    std::filesystem::path path;
    std::string expected;
    std::string computed;
};
std::string error_display(const HashMismatch& e);
std::string error_debug(const HashMismatch& e);

// The limits of a run; tests shorten them.
struct Settings {
    std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
    std::chrono::milliseconds chunk_timeout = CHUNK_TIMEOUT;
    std::chrono::milliseconds response_timeout = RESPONSE_TIMEOUT;
    Clock::duration window = WINDOW_LENGTH;
};

// Fetches every entry's url into its path; blocks the calling thread until all are
// in place or the first fatal failure. The progress gets the number of entries as
// its length and one step per finished file; it is never finished here. Entries
// naming the same path are fetched once, from the last of them. A stop request
// ends the run with runtime::cancelled().
Status download_files(std::vector<files::DownloadEntry> entries, progress::CounterHandle progress,
                      std::stop_token stop = {});
Status download_files(std::vector<files::DownloadEntry> entries, progress::CounterHandle progress,
                      const Settings& settings, std::stop_token stop = {});

// A time-out of the HTTP client, a stalled transfer, or a connection the server
// closed before the response was complete.
bool is_timeout_error(const Error& e);

bool can_spawn_more(std::size_t running, const std::atomic<std::size_t>& concurrency);

// The completions of the last window length (2 seconds).
class SlidingWindow {
  public:
    using Now = std::function<Clock::time_point()>;
    explicit SlidingWindow(Now now = Clock::now, Clock::duration length = WINDOW_LENGTH);

    // Adds one completion and drops those older than the window; gives the success
    // ratio and the mean value of the successes, (1.0, 0.0) for an empty window.
    std::pair<double, double> add_and_calculate(bool success, u128 value);

  private:
    struct Completion {
        Clock::time_point at;
        u128 value;
        bool success;
    };
    Now now_;
    Clock::duration length_;
    std::deque<Completion> completions_;
    std::uint64_t total_ = 0;
    std::uint64_t successes_ = 0;
    u128 sum_ = 0;
};

// The adaptation of the permitted number of parallel transfers, judged at every
// fifth completion by that completion's outcome.
class ConcurrencyControl {
  public:
    enum class Verdict { Unchanged, Changed, Warned, GiveUp };

    const std::atomic<std::size_t>& concurrency() const { return concurrency_; }
    std::size_t timeouts_at_min() const { return timeouts_at_min_; }

    // One completion with the window's ratio and mean after adding it.
    Verdict on_completion(bool success, double ratio, double mean);

  private:
    std::atomic<std::size_t> concurrency_{START_CONCURRENCY};
    unsigned countdown_ = EVALUATE_EVERY;
    std::size_t timeouts_at_min_ = 0;
};

}  // namespace shared::adaptive_download
