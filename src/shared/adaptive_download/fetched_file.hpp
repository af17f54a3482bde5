// "Check, download if needed, then read": the one road by which a document the
// launcher keeps on disk (version metadata, an asset index, ...) is brought up to date
// and read.
#pragma once

#include <stop_token>
#include <type_traits>
#include <utility>

#include "shared/base/error.hpp"
#include "shared/files/files.hpp"

namespace shared::fetched_file {

// Downloads the file of `entry` when it is missing or differs from its hash, without
// a progress bar. Blocks the calling task.
[[nodiscard]] Status bring_up_to_date(files::CheckEntry entry, std::stop_token stop = {});

// bring_up_to_date, then what `read()` makes of the file.
template <class Read>
[[nodiscard]] std::invoke_result_t<Read> read_or_download(files::CheckEntry entry,
                                                          std::stop_token stop, Read&& read) {
    TRY(bring_up_to_date(std::move(entry), std::move(stop)));
    return std::forward<Read>(read)();
}

}  // namespace shared::fetched_file
