// Writes ZIP and tar.gz archives for tests with libarchive's writer, hostile
// ones included: entry names and link targets are written exactly as given.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "shared/archive.hpp"

namespace test_support {

struct ArchiveItem {
    enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
    Kind kind = Kind::File;
    std::string path;
    std::string content;  // a file's bytes, or a link's target
    unsigned mode = 0644;

    static ArchiveItem file(std::string path, std::string content, unsigned mode = 0644) {
        return {Kind::File, std::move(path), std::move(content), mode};
    }
    static ArchiveItem dir(std::string path, unsigned mode = 0755) {
        return {Kind::Dir, std::move(path), {}, mode};
    }
    static ArchiveItem symlink(std::string path, std::string target) {
        return {Kind::Symlink, std::move(path), std::move(target), 0777};
    }
    static ArchiveItem hardlink(std::string path, std::string target) {
        return {Kind::Hardlink, std::move(path), std::move(target), 0644};
    }
    static ArchiveItem fifo(std::string path) { return {Kind::Fifo, std::move(path), {}, 0644}; }
};

// Writes the items in order; throws std::runtime_error when libarchive refuses.
void write_archive(const std::filesystem::path& out, shared::archive::Format format,
                   const std::vector<ArchiveItem>& items);

}  // namespace test_support
