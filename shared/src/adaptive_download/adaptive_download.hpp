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
#include "shared/error.hpp"
#include "shared/files.hpp"
#include "shared/progress.hpp"

namespace shared::adaptive_download {

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{4000};
inline constexpr std::chrono::milliseconds CHUNK_TIMEOUT{4000};
// A server that accepts a connection but never answers would hold a transfer
// forever; past this the attempt counts as a time-out like a stalled chunk.
inline constexpr std::chrono::milliseconds RESPONSE_TIMEOUT{30000};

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
// ends the run with the cancellation error (shared::is_cancelled).
Status download_files(std::vector<files::DownloadEntry> entries, progress::CounterHandle progress,
                      std::stop_token stop = {});
Status download_files(std::vector<files::DownloadEntry> entries, progress::CounterHandle progress,
                      const Settings& settings, std::stop_token stop = {});

// A time-out of the HTTP client, a stalled transfer, or a connection the server
// closed before the response was complete (the client's `closed` mark), in the
// error itself or one of its causes.
bool is_timeout_error(const Error& e);

}  // namespace shared::adaptive_download
