/*
 * Runs a loader's installer in a prepared directory and finds out which version id it created. The
 * whole sequence runs under a lock on that directory. Without a marker from an earlier run, it
 * finds or downloads Java, fetches the installer and checks its digest, writes an empty launcher
 * profile and starts the installer. Both the fresh and the skipped path then read the id from the
 * profiles file. The marker is created last, so a run that was cut short or left no usable profile
 * is repeated next time.
 */
#include "shared/loader_generator/forge_installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "shared/base/file_io.hpp"
#include "shared/base/file_lock.hpp"
#include "shared/base/process.hpp"
#include "shared/base/text.hpp"
#include "shared/files/digest_file.hpp"
#include "shared/files/hashing.hpp"
#include "shared/http/encoding.hpp"
#include "shared/loader_generator/documents.hpp"
#include "shared/logs.hpp"
#include "shared/paths/paths.hpp"
#include "shared/runtime/runtime.hpp"

namespace shared::loader_generator::forge {

namespace {

const std::shared_ptr<spdlog::logger>& installer_log() {
    static const auto l = logs::get("shared::loader_generator::forge");
    return l;
}

// Its presence alone carries the meaning: it is created empty and its content is not read here.
constexpr std::string_view MARKER = "forge.lock";
constexpr std::string_view PROFILES = "launcher_profiles.json";
// Starts with no profile, so an installer that ends well but adds none is noticed as
// `NoForgeProfiles`.
constexpr std::string_view EMPTY_PROFILES = R"({"profiles":{}})";

// Links are not followed, so a dangling link counts as present. A status query that fails counts
// as absent.
bool something_at(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Text for the log. The process gets its directory and arguments separately, so this quoting has
// no effect on the run.
std::string describe(const process::Command& c) {
    std::string out =
        fmt::format("cd {:?} && {:?}", c.cwd ? c.cwd->string() : std::string(), c.program.string());
    for (const auto& a : c.args) out += fmt::format(" {:?}", a);
    return out;
}

std::string describe(const process::ExitStatus& s) {
    if (auto code = s.code()) return fmt::format("exit status: {}", *code);
    if (auto sig = s.signal()) return fmt::format("signal: {}", *sig);
    return fmt::format("wait status: {}", s.raw);
}

std::string_view maven_prefix_base(Loader loader, const ForgeHosts& hosts) {
    return documents::trim_base(loader == Loader::Forge ? hosts.forge_maven : hosts.neoforge_maven);
}

// The SHA-1 that the repository serves beside the installer at `url`.
Result<std::string> installer_digest(const std::string& url, std::stop_token stop) {
    auto digest = files::fetch_sha1(url + ".sha1", std::move(stop));
    if (digest) return digest;
    // A 404 means that the digest is not published, and gets an explanation of its own. Other
    // failures keep their error as it is; in both cases the installer is not run.
    const http::HttpError* h = http::as_http_error(digest.error());
    if (h && h->is_status() && h->status == 404)
        return fail(std::move(digest).error().context(fmt::format(
            "The repository serves no SHA-1 digest beside the installer at {}; it is not run "
            "unchecked",
            url)));
    return fail(std::move(digest).error());
}

}  // namespace

Result<InstallerLocation> installer_location(Loader loader, std::string_view game_version,
                                             std::string_view loader_version,
                                             const ForgeHosts& hosts) {
    // Forge joins both versions: "1.20.1" and "47.2.0" give "1.20.1-47.2.0" and
    // "forge-1.20.1-47.2.0-installer.jar". NeoForge uses its own version alone: "21.1.5" gives
    // "neoforge-21.1.5-installer.jar".
    const std::string f = loader == Loader::NeoForge
                              ? std::string(loader_version)
                              : fmt::format("{}-{}", game_version, loader_version);
    InstallerLocation out;
    out.file_name = fmt::format("{}-{}-installer.jar", debug_name(loader), f);
    // `f` becomes a directory of the address and `file_name` a file in the installation directory,
    // so each must be one plain name before either is used.
    TRY(paths::check_component(f));
    TRY(paths::check_component(out.file_name));
    const std::string_view path = loader == Loader::Forge ? "/net/minecraftforge/forge/"
                                                          : "/releases/net/neoforged/neoforge/";
    out.url = fmt::format("{}{}{}/{}", maven_prefix_base(loader, hosts), path, http::url_encode(f),
                          http::url_encode(out.file_name));
    return out;
}

// Makes the directory look like a launcher's, since the Forge installer expects a profiles file
// there. Replacing that file also drops entries of an earlier, unfinished run, which could
// otherwise be taken for the result of the new one.
Status trick_forge(const fs::path& dir, std::string_view game_version) {
    TRY(paths::check_component(game_version));
    TRY(paths::ensure_dir(dir / "versions" / fs::path(game_version)));
    return files::write_file_atomic(dir / PROFILES, EMPTY_PROFILES);
}

Result<fs::path> download_forge_installer(const std::string& url, const fs::path& path,
                                          std::stop_token stop,
                                          const http::LowSpeedLimit& min_rate) {
    // The body stays in memory until its digest matches, so a rejected download leaves nothing at
    // `path`. `stop` is copied here because the next call takes it over.
    const http::Response response = TRY(documents::fetch(url, stop, INSTALLER_MAX_BYTES, min_rate));
    const std::string expected = TRY(installer_digest(url, std::move(stop)));
    const std::string actual = files::hash_bytes(response.body, files::HashAlgo::sha1);
    if (actual != expected)
        return fail(
            "The installer at {} does not match the SHA-1 digest its repository serves beside "
            "it (expected {}, got {}); it is not run",
            url, expected, actual);
    TRY(runtime::run_blocking(
        [&]() -> Status { return files::write_file_atomic(path, response.body); }));
    return path;
}

// `canonical` fails for a path that does not exist, so the files and directories must be in place
// before this is called.
Result<std::string> to_abs_path_str(const fs::path& path) {
    std::error_code ec;
    const fs::path abs = fs::canonical(path, ec);
    if (ec) return fail(io_error(ec, "Failed to resolve " + path.string()));
    return text::lossy_utf8(abs.native());
}

Status run_forge_command(const fs::path& java, const fs::path& installer, const fs::path& dir,
                         std::chrono::milliseconds time_limit, std::stop_token stop) {
    process::Command command;
    // The child runs inside `dir`, where a relative path to Java or the jar would point to a
    // different place; all three are made absolute first.
    command.program = TRY(to_abs_path_str(java));
    command.cwd = fs::path(TRY(to_abs_path_str(dir)));
    const std::string jar = TRY(to_abs_path_str(installer));
    // The "." is the target of the installation and means `dir`, the working directory set above.
    command.args = {"-jar", jar, "--installClient", "."};
    installer_log()->info("Running forge installer: {}", describe(command));

    const process::Captured first = TRY(process::run_captured(command, stop, time_limit));
    if (first.status.success()) return {};

    const std::string err = text::lossy_utf8(first.err);
    // An installer that does not know the option is run once more without it. Any other failure is
    // final.
    if (err.find(UNKNOWN_OPTION_TEXT) != std::string::npos) {
        installer_log()->info("Retrying without '--installClient' argument.");
        command.args = {"-jar", jar};
        // The time limit starts afresh, so both runs together can take up to twice `time_limit`.
        const process::Captured retry = TRY(process::run_captured(command, stop, time_limit));
        if (retry.status.success()) return {};
        return fail("Command failed: {:?}", text::lossy_utf8(retry.err));
    }
    installer_log()->error("Command failed: Output {{ status: {}, stdout: {:?}, stderr: {:?} }}",
                           describe(first.status), text::lossy_utf8(first.out), err);
    // The error carries the installer's stderr alone; its stdout and exit status are found in the
    // log.
    return fail(Error::message(err));
}

Result<std::string> install_forge(const fs::path& dir, const fs::path& java_dir,
                                  std::string_view loader_version,
                                  const progress::CounterHandle& progress,
                                  const version::version_metadata::VersionMetadata& vanilla,
                                  Loader loader, const ForgeHosts& hosts,
                                  const InstallerOptions& options, std::stop_token stop) {
    // The lock file lives in this directory, which must therefore exist before the lock is taken.
    TRY(paths::ensure_dir(dir));
    // One run per installation directory, whether the other is in this process or another.
    const files::FileLock lock = TRY(files::FileLock::acquire(dir / ".install.lock", stop, [&] {
        installer_log()->info("Waiting for another installation in {} to end", dir.string());
    }));

    // Tested under the lock: a caller that waited for another installation finds its marker here
    // and does not install again.
    if (something_at(dir / MARKER)) {
        installer_log()->info("Forge {} already present, skipping installation", loader_version);
    } else {
        std::string java_version;
        // The Java major version comes from the vanilla metadata; metadata that names none falls
        // back to "8".
        if (vanilla.java_version) {
            java_version = std::to_string(vanilla.java_version->major_version);
        } else {
            installer_log()->warn("Java version not found, using default");
            java_version = "8";
        }
        installer_log()->info("Getting java {}", java_version);
        const java::ProbeOptions probe{java::PROBE_TIME_LIMIT, stop};
        // Installed copies are tried first, and a download follows when none fits.
        auto java = java::get_java(java_version, java_dir, probe, options.java_search);
        if (!java) {
            installer_log()->info("Java installation not found, downloading");
            java = TRY(
                java::download_java(java_version, java_dir, progress, stop, options.java_download));
        }

        installer_log()->info("Downloading forge installer");
        const InstallerLocation where =
            TRY(installer_location(loader, vanilla.id, loader_version, hosts));
        const fs::path installer = TRY(download_forge_installer(where.url, dir / where.file_name,
                                                                stop, options.download_min_rate));
        TRY(trick_forge(dir, vanilla.id));
        TRY(run_forge_command(java->path, installer, dir, options.time_limit, stop));
    }

    // Read after a skipped installation too, so later calls return the id that the first one
    // found.
    const std::string text = TRY(files::read_whole_file(dir / PROFILES));
    const LauncherProfiles profiles = TRY(json::from_str<LauncherProfiles>(text));
    // An empty map has no first entry, so this has to precede `begin()`.
    if (profiles.profiles.empty())
        return fail(Error(ForgeError{ForgeError::Kind::NoForgeProfiles}));
    std::string id = profiles.profiles.begin()->second.last_version_id;
    // It names directories in the installation and in the launcher's `versions`.
    TRY(paths::check_component(id));

    // True after a fresh installation, as the lock keeps other callers from adding the marker
    // meanwhile. Creating it earlier would make a failed run look finished.
    if (!something_at(dir / MARKER)) {
        // O_EXCL makes the call fail if anything, even a link, has taken the name since the test.
        // The descriptor is not written to; creating the file is enough.
        const files::Fd fd(::open((dir / MARKER).c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (fd.get() < 0)
            return fail(errno_error(errno, "Failed to create " + (dir / MARKER).string()));
    }
    return id;
}

}  // namespace shared::loader_generator::forge
