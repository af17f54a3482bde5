/*
 * Builds an archive on disk by driving libarchive's writer in the order it requires: choose format
 * and filter, open the file, write a header for each item followed by the bytes of a non-empty
 * file, and close. One check turns libarchive's failures into exceptions, and owning pointers
 * release the writer and the current entry when one is thrown.
 */
#include "support/archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>

namespace test_support {

void write_archive(const std::filesystem::path& out, shared::archive::Format format,
                   const std::vector<ArchiveItem>& items) {
    std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(),
                                                                archive_write_free);
    // ARCHIVE_WARN is negative and real failures are lower still, so success and warnings pass.
    // The error string may be null, hence the fallback text.
    const auto check = [&](int r) {
        if (r < ARCHIVE_WARN) {
            const char* why = archive_error_string(a.get());
            throw std::runtime_error(why ? why : "archive writer failed");
        }
    };
    if (format == shared::archive::Format::Zip) {
        check(archive_write_set_format_zip(a.get()));
    } else {
        check(archive_write_set_format_pax_restricted(a.get()));
        check(archive_write_add_filter_gzip(a.get()));
    }
    check(archive_write_open_filename(a.get(), out.c_str()));
    for (const auto& item : items) {
        std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> e(
            archive_entry_new(), archive_entry_free);
        archive_entry_copy_pathname(e.get(), item.path.c_str());
        archive_entry_set_perm(e.get(), item.mode);
        archive_entry_set_mtime(e.get(), 1700000000, 0);
        switch (item.kind) {
            case ArchiveItem::Kind::File:
                archive_entry_set_filetype(e.get(), AE_IFREG);
                // The size is part of the header, so it must be set before the header is written.
                archive_entry_set_size(e.get(), static_cast<la_int64_t>(item.content.size()));
                break;
            case ArchiveItem::Kind::Dir:
                archive_entry_set_filetype(e.get(), AE_IFDIR);
                break;
            case ArchiveItem::Kind::Symlink:
                archive_entry_set_filetype(e.get(), AE_IFLNK);
                archive_entry_copy_symlink(e.get(), item.content.c_str());
                break;
            case ArchiveItem::Kind::Hardlink:
                // A hard link is a regular entry with a link target; size zero says that no data
                // follows.
                archive_entry_set_filetype(e.get(), AE_IFREG);
                archive_entry_copy_hardlink(e.get(), item.content.c_str());
                archive_entry_set_size(e.get(), 0);
                break;
            case ArchiveItem::Kind::Fifo:
                archive_entry_set_filetype(e.get(), AE_IFIFO);
                break;
        }
        check(archive_write_header(a.get(), e.get()));
        if (item.kind == ArchiveItem::Kind::File && !item.content.empty()) {
            // A negative result signals an error and also differs from the size, so both cases
            // throw.
            const la_ssize_t n =
                archive_write_data(a.get(), item.content.data(), item.content.size());
            if (n != static_cast<la_ssize_t>(item.content.size()))
                throw std::runtime_error("archive writer took a short write");
        }
    }
    // Closing explicitly brings out errors from the final writes, which the deleter would drop.
    check(archive_write_close(a.get()));
}

}  // namespace test_support
