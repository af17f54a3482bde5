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

#include "shared/adaptive_download/concurrency.hpp"
#include "shared/adaptive_download/errors.hpp"
#include "shared/base/error.hpp"
#include "shared/files/files.hpp"
#include "shared/progress.hpp"

namespace shared::adaptive_download {

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{4000};
inline constexpr std::chrono::milliseconds CHUNK_TIMEOUT{4000};
// A server that accepts a connection but never answers would hold a transfer
// forever; past this the attempt counts as a time-out like a stalled chunk.
inline constexpr std::chrono::milliseconds RESPONSE_TIMEOUT{30000};
// A server that trickles a byte now and then never trips the chunk limit; a body
// slower than this over a whole window counts as a stall as well.
inline constexpr std::uint64_t MIN_BYTES_PER_SECOND = 1024;
inline constexpr std::chrono::milliseconds RATE_WINDOW{20000};
// A request on a new connection that gets no answer for this long, and for ten times
// the server's usual answer time, while the server's other connections answer twice
// each, is a connection beyond what the server serves: it is dropped and retried, and
// the run keeps to as many connections as the server served at once. It tries one more
// again once each of those has answered a few times. Short, since the retry costs
// little: the entry goes to a connection that is served. Such a request is no failed
// download, and the concurrency does not count it. One that waits while none of the
// server's other connections has a request to answer has the run's idle connections,
// which may hold the server's places, closed instead; the limit follows the same
// evidence then, when the others answered twice each while it waited.
inline constexpr std::chrono::milliseconds UNANSWERED_WAIT{20};

// The limits of a run; tests shorten them.
struct Settings {
    std::chrono::milliseconds connect_timeout = CONNECT_TIMEOUT;
    std::chrono::milliseconds chunk_timeout = CHUNK_TIMEOUT;
    std::chrono::milliseconds response_timeout = RESPONSE_TIMEOUT;
    std::uint64_t min_bytes_per_second = MIN_BYTES_PER_SECOND;
    std::chrono::milliseconds rate_window = RATE_WINDOW;
    std::chrono::milliseconds unanswered_wait = UNANSWERED_WAIT;
    Clock::duration window = WINDOW_LENGTH;
    // Threads that drive the transfers, at most 2; 0 leaves it to the run: two for
    // many files on a machine with several cores.
    unsigned shards = 0;
};

// Fetches every entry's url into its path; blocks the calling thread until all are
// in place or the first fatal failure. Only a 200 answer is a file. An entry whose
// temporary name is another entry's target writes a one-off temporary name; a
// non-empty directory at a target is never removed (the entry fails, naming it).
// When the run gives up and the failure that decided it was a body the server cut
// short, the run ends with that failure rather than "Connection timed out": the
// server was reached, it sent too little. The progress gets the number of entries as
// its length and one step per finished file; it is never finished here. Entries
// naming one file (files::file_key) are fetched once, from the last of them. A stop
// request ends the run with the cancellation error (shared::is_cancelled).
Status download_files(std::vector<files::DownloadEntry> entries, progress::CounterHandle progress,
                      std::stop_token stop = {});
Status download_files(std::vector<files::DownloadEntry> entries, progress::CounterHandle progress,
                      const Settings& settings, std::stop_token stop = {});

// A time-out of the HTTP client, a stalled or too slow transfer, or a connection the server
// closed before the response was complete (the client's `closed` mark), in the
// error itself or one of its causes.
bool is_timeout_error(const Error& e);

}  // namespace shared::adaptive_download
