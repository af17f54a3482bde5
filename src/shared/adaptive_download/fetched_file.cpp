/*
 * Checks one entry and passes what the check returns to the downloader, both under the same stop
 * token; a failed check returns before any download starts.
 */
#include "shared/adaptive_download/fetched_file.hpp"

#include "shared/adaptive_download/adaptive_download.hpp"
#include "shared/progress.hpp"

namespace shared::fetched_file {

Status bring_up_to_date(files::CheckEntry entry, std::stop_token stop) {
    auto missing =
        TRY(files::get_download_entries({std::move(entry)}, progress::no_progress_bar(), stop));
    return adaptive_download::download_files(std::move(missing), progress::no_progress_bar(),
                                             std::move(stop));
}

}  // namespace shared::fetched_file
