#include "launcher/launcher/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "launcher/config/directories.hpp"
#include "launcher/run_lock.hpp"
#include "shared/adaptive_download/adaptive_download.hpp"
#include "shared/archive.hpp"
#include "shared/base/file_io.hpp"
#include "shared/base/files_tree.hpp"
#include "shared/base/process.hpp"
#include "shared/base/text.hpp"
#include "shared/http/http.hpp"
#include "shared/logs.hpp"
#include "shared/platform/platform.hpp"

namespace launcher::launcher::update {

using shared::Error;
using shared::Result;
using shared::Status;

std::string error_display(const UpdateError&) {
    return "Auto update URL not set";
}
std::string error_debug(const UpdateError&) {
    return "AutoUpdateUrlNotSet";
}

namespace {

// Reservations beyond this grow with the data instead.
constexpr std::uint64_t MAX_RESERVATION = 64ull << 20;

// A bundle unpacks to some hundred MB at most.
constexpr shared::archive::Limits UPDATE_ARCHIVE_LIMITS{.max_bytes = 1ull << 30,
                                                        .max_entries = 100000};

// A build id is 40 bytes; anything near this is not one.
constexpr std::size_t MAX_VERSION_BYTES = 256;

Error os_error(int err, std::string text) {
    return shared::io_error(shared::errno_code(err), std::move(text));
}

class CappedSink final : public shared::http::StreamSink {
  public:
    CappedSink(shared::progress::ProgressBar<lang::LangMessage>& progress, std::uint64_t max)
        : progress_(progress), max_(max) {}

    Status on_head(const shared::http::ResponseHead& head) override {
        std::uint64_t length = head.content_length.value_or(0);
        if (length > max_)
            return shared::fail("Update archive too large: {} bytes announced", length);
        progress_.set_length(length);
        progress_.set_message(lang::LangMessage::Kind::DownloadingUpdate);
        body_.reserve(static_cast<std::size_t>(std::min(length, MAX_RESERVATION)));
        return {};
    }
    Status on_chunk(std::string_view chunk) override {
        if (body_.size() + chunk.size() > max_)
            return shared::fail("Update archive larger than {} bytes", max_);
        body_.append(chunk);
        progress_.inc(chunk.size());
        return {};
    }
    std::string take() { return std::move(body_); }

  private:
    shared::progress::ProgressBar<lang::LangMessage>& progress_;
    std::uint64_t max_;
    std::string body_;
};

// The root of our temporary directories: a real directory (not a link) of
// ours that nobody else may write to, so nobody can swap what we put there.
Status make_private_root(const fs::path& dir) {
    const shared::files::Fd fd(
        ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return shared::fail(os_error(errno, dir.string()));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return shared::fail(os_error(errno, dir.string()));
    if (st.st_uid != ::geteuid())
        return shared::fail("Temporary directory {} belongs to another user", dir.string());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(fd.get(), st.st_mode & 0755) != 0)
        return shared::fail(os_error(errno, dir.string()));
    return {};
}

// Removes whatever is at `dir` (a link itself, never its target) and makes an
// empty directory for the user only.
Status fresh_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return shared::fail(shared::io_error(ec, "Failed to remove " + dir.string()));
    if (::mkdir(dir.c_str(), 0700) != 0) return shared::fail(os_error(errno, dir.string()));
    return {};
}

Status remove_stale(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return shared::fail(shared::io_error(ec, "Failed to remove " + dir.string()));
    return {};
}

// The archive in a file of its own that has no name by the time it is read, so
// what is unpacked is what was written, whatever is put at `path` meanwhile.
Result<shared::files::Fd> write_unnamed_file(const fs::path& path, std::string_view bytes) {
    if (auto s = remove_stale(path); !s) return shared::fail(std::move(s).error());
    shared::files::Fd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return shared::fail(os_error(errno, path.string()));
    if (::unlink(path.c_str()) != 0) return shared::fail(os_error(errno, path.string()));
    if (auto written = shared::files::write_all(fd.get(), bytes); !written)
        return shared::fail(std::move(written).error().context(path.string()));
    return fd;
}

bool is_real_dir(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// update.app must be a real bundle holding the executable we will start.
Status check_new_bundle(const fs::path& bundle, const fs::path& exe_name) {
    fs::path exe = bundle / "Contents" / "MacOS" / exe_name;
    struct stat st {};
    bool ok = is_real_dir(bundle) && is_real_dir(bundle / "Contents") &&
              is_real_dir(bundle / "Contents" / "MacOS") && ::lstat(exe.c_str(), &st) == 0 &&
              S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
    if (!ok)
        return shared::fail("Update archive holds no update.app with an executable {:?}",
                            exe_name.string());
    return {};
}

Status rename_path(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return shared::fail(
            os_error(errno, fmt::format("Failed to rename {} to {}", from.string(), to.string())));
    return {};
}

// Puts `fresh` at `place` and gives where what was at `place` is now. One exchange
// keeps a bundle at `place` at every instant; without one, `place` moves to `aside`
// first and comes back when the second rename fails.
Result<fs::path> swap_in(const Host& host, const fs::path& fresh, const fs::path& place,
                         const fs::path& aside) {
    const std::error_code exchanged = host.exchange(fresh, place);
    if (!exchanged) return fresh;
    if (!shared::files::is_exchange_unsupported(exchanged))
        return shared::fail(shared::io_error(
            exchanged, fmt::format("Failed to swap {} and {}", fresh.string(), place.string())));
    TRY(rename_path(place, aside));
    if (auto s = rename_path(fresh, place); !s) {
        if (auto back = rename_path(aside, place); !back)
            return shared::fail(std::move(back).error().with_cause(std::move(s).error()));
        return shared::fail(std::move(s).error());
    }
    return aside;
}

}  // namespace

Result<std::string> update_url(std::string_view api_base) {
    if (api_base.empty()) return shared::fail(Error(UpdateError{}));
    return std::string(api_base) + "/launchers/macos/archive";
}

Result<std::string> fetch_new_version(std::string_view api_base, std::stop_token stop,
                                      std::chrono::milliseconds timeout) {
    std::string url = TRY(update_url(api_base)) + "/version";
    // A person waits on this answer: a server trickling it must not hold them.
    shared::http::ClientSettings s;
    s.timeout = timeout;
    s.max_body_bytes = MAX_VERSION_BYTES;
    auto client = TRY(shared::http::Client::build(s));
    auto response = TRY(client.get(url, {}, stop));
    TRY(response.error_for_status());
    return std::string(shared::text::trim(shared::text::lossy_utf8(response.body)));
}

Result<std::string> download_new_launcher(
    shared::progress::ProgressBar<lang::LangMessage>& progress, std::string_view api_base,
    std::uint64_t max_bytes, std::stop_token stop) {
    std::string url = TRY(update_url(api_base));
    // The downloader's minimum rate: a trickle is a stall, however long it lasts.
    shared::http::ClientSettings s;
    s.low_speed = shared::http::LowSpeedLimit{
        .bytes_per_second = static_cast<long>(shared::adaptive_download::MIN_BYTES_PER_SECOND),
        .time = std::chrono::duration_cast<std::chrono::seconds>(
            shared::adaptive_download::RATE_WINDOW)};
    auto client = TRY(shared::http::Client::build(s));
    CappedSink sink(progress, max_bytes);
    TRY(client.get_stream(url, sink, {}, stop));
    progress.finish();
    return sink.take();
}

Host Host::system() {
    Host h;
    h.current_exe = [] { return shared::platform::current_exe(); };
    h.temp_dir = [] { return ::launcher::utils::get_temp_dir(); };
    h.command_line = [] { return shared::platform::command_line(); };
    h.start = [](const fs::path& program, const std::vector<std::string>& args) -> Status {
        shared::process::Command c;
        c.program = program;
        c.args = args;
        // This process holds the run lock until it ends, right after.
        c.env = {{::launcher::utils::RESTART_ENV, "1"}};
        auto child = TRY(shared::process::Child::spawn(c));
        child.detach();
        return {};
    };
    h.exit = [] {
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
        ::_exit(0);
    };
    return h;
}

Status replace_launcher_and_start(std::string_view archive, const Host& host) {
    fs::path exe = TRY(host.current_exe());
    fs::path bundle = exe.parent_path().parent_path().parent_path();
    std::string bundle_name = bundle.filename().string();
    if (bundle_name.size() <= 4 || !bundle_name.ends_with(".app"))
        return shared::fail("Invalid bundle directory: {:?}", bundle.string());

    fs::path temp = TRY(host.temp_dir());
    TRY(make_private_root(temp));
    fs::path update_dir = temp / "launcher_update";
    fs::path backup_dir = temp / "launcher_backup";
    fs::path archive_file = temp / "launcher_update.tar.gz";

    TRY(fresh_private_dir(update_dir));
    {
        const shared::files::Fd archive_fd = TRY(write_unnamed_file(archive_file, archive));
        TRY(shared::archive::extract_fd(archive_fd.get(), shared::archive::Format::TarGz,
                                        update_dir, UPDATE_ARCHIVE_LIMITS));
    }
    fs::path new_bundle = update_dir / "update.app";
    TRY(check_new_bundle(new_bundle, exe.filename()));
    TRY(remove_stale(backup_dir));

    const fs::path old_bundle = TRY(swap_in(host, new_bundle, bundle, backup_dir));

    std::vector<std::string> args = host.command_line();
    if (!args.empty()) args.erase(args.begin());
    if (auto started = host.start(exe, args); !started) {
        // The new build does not start: the old one goes back in its place.
        auto rollback = swap_in(host, old_bundle, bundle, update_dir / "failed.app");
        if (!rollback)
            return shared::fail(std::move(rollback).error().with_cause(std::move(started).error()));
        return started;
    }
    if (std::error_code ec; fs::remove_all(old_bundle, ec), ec)
        shared::logs::get("launcher::update_app::app")
            ->warn("Failed to remove old launcher backup: {}", ec.message());
    host.exit();
    return {};
}

}  // namespace launcher::launcher::update
