// Where a version's metadata file lies, and reading it from disk.
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "paths.hpp"
#include "version/version_manifest.hpp"
#include "version/version_metadata.hpp"

namespace shared::version::version_metadata {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

Result<std::string> read_whole_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(io_error(last_error()));
    std::string text;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::error_code ec = last_error();
            ::close(fd);
            return fail(io_error(ec));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

Result<files::CheckEntry> VersionMetadata::get_check_entry(
    const version_manifest::MetadataInfo& info, const fs::path& versions_dir) {
    fs::path path = TRY(paths::get_metadata_path(versions_dir, info.id));
    return files::CheckEntry{
        .url = info.url, .path = std::move(path), .hash = info.sha1, .algo = files::HashAlgo::sha1};
}

Result<VersionMetadata> VersionMetadata::read_local(const fs::path& versions_dir,
                                                    std::string_view id) {
    const fs::path path = TRY(paths::get_metadata_path(versions_dir, id));
    const std::string text = TRY(read_whole_file(path));
    // The parser refuses text that is not UTF-8.
    return json::from_str<VersionMetadata>(text);
}

}  // namespace shared::version::version_metadata
