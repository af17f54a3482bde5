/*
 * Keeps the launcher's settings in memory and in config.json. Loading parses the file over a set
 * of defaults; text that does not parse is copied to a backup and replaced by the defaults in
 * memory only. When no copy could be made, a flag on the loaded object makes its later saves
 * refuse. The setters change the object first and save afterwards, so a change stays in memory
 * even if the save fails.
 */
#include "launcher/config/runtime_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "launcher/config/build_config.hpp"
#include "launcher/config/directories.hpp"
#include "shared/base/file_io.hpp"
#include "shared/base/text.hpp"
#include "shared/logs.hpp"
#include "shared/paths/logs_dir.hpp"
#include "shared/paths/path_checks.hpp"
#include "shared/platform/platform.hpp"

namespace launcher::config::runtime_config {

namespace fs = std::filesystem;
using shared::Status;
using shared::json::Value;

namespace {

auto config_log() {
    return shared::logs::get("launcher::config::runtime_config");
}

shared::Result<fs::path> config_path() {
    fs::path dir = TRY(utils::get_data_dir());
    return dir / "config.json";
}

fs::path backup_name(const fs::path& config, int n) {
    fs::path name = config;
    name += n == 0 ? std::string(".bak") : fmt::format(".bak.{}", n);
    return name;
}

// Whether `name` is a regular file (not reached through a link) holding exactly `text`.
bool holds_exactly(const fs::path& name, std::string_view text) {
    // O_NOFOLLOW makes the open fail on a symbolic link. O_NONBLOCK keeps it from hanging on a
    // FIFO without a writer, which the S_ISREG test then turns away.
    shared::files::Fd fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) != text.size())
        return false;
    // One byte more than expected, to notice a file that grew after fstat: for a 10-byte text the
    // buffer takes 11, and reading 11 bytes makes the comparison fail.
    std::string have(text.size() + 1, '\0');
    std::size_t got = 0;
    while (got < have.size()) {
        auto n = shared::files::read_some(fd.get(), have.data() + got, have.size() - got);
        if (!n) return false;
        if (*n == 0) break;
        got += *n;
    }
    return std::string_view(have.data(), got) == text;
}

// A copy of `text` under the first backup name that is free, or the backup that already
// holds these bytes, so an unusable file that stays in place is kept once, not once per
// start. Each name is created fresh, never opened through a link or over an earlier
// backup; the copy counts only once every byte is written and flushed.
shared::Result<fs::path> write_backup(const fs::path& config, std::string_view text) {
    // The result when every backup name is taken by other content.
    std::error_code last = std::make_error_code(std::errc::file_exists);
    for (int n = 0; n < MAX_CONFIG_BACKUPS; ++n) {
        const fs::path name = backup_name(config, n);
        shared::files::Fd fd(
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) {
            last = shared::files::last_os_error();
            if (errno == EEXIST) {
                if (holds_exactly(name, text)) return name;
                continue;
            }
            // Any error other than a taken name would most likely meet the next name too, so the
            // search ends and this error is returned.
            break;
        }
        shared::Status written = shared::files::write_all(fd.get(), text);
        if (written && ::fsync(fd.get()) != 0)
            written = shared::fail(shared::io_error(shared::files::last_os_error()));
        // Closing can report a late write error, so it is checked as well, but it never replaces
        // an earlier error: the first cause is the one returned.
        if (const std::error_code closed = fd.close(); closed && written)
            written = shared::fail(shared::io_error(closed));
        // A partial copy is removed below. Left in place it would occupy a backup name without
        // ever matching the text, and the next attempt would have to move on to another name.
        if (written) return name;
        ::unlink(name.c_str());
        return shared::fail(std::move(written).error());
    }
    return shared::fail(shared::io_error(last));
}

}  // namespace

}  // namespace launcher::config::runtime_config

namespace launcher::lang {
// Names match exactly, case included, and `out` is untouched on failure. They must stay in step
// with to_json_value below, or a saved configuration would not load again.
shared::Status read_json(const shared::json::Value& v, Lang& out) {
    const std::string* s = v.string();
    if (!s) return shared::fail(shared::json::invalid_type(v, "a string"));
    if (*s == "English")
        out = Lang::English;
    else if (*s == "Russian")
        out = Lang::Russian;
    else
        return shared::fail(
            shared::json::json_error("unknown variant, expected `English` or `Russian`"));
    return {};
}

static shared::json::Out to_json_value(Lang l) {
    return l == Lang::English ? "English" : "Russian";
}
}  // namespace launcher::lang

namespace launcher::config::runtime_config {

namespace {
namespace json = shared::json;
}  // namespace

Status read_json(const Value& v, Config& out) {
    // Setting the defaults first gives an absent key its value: without
    // selected_version_manifest_url in the file, the build's URL remains. What `out` held before
    // is lost even if reading then fails.
    out = Config::defaults();
    return json::read_record(v, Config::fields, out);
}

shared::Result<Config> parse_config(std::string_view text) {
    return json::from_str<Config>(text);
}

std::string serialize_config(const Config& c) {
    return json::dump_pretty(json::to_json_value(c));
}

std::string provide_default_version_manifest_url() {
    return std::string(build_config::VERSION_MANIFEST_URL);
}

Config Config::defaults() {
    Config c;
    c.selected_version_manifest_url = provide_default_version_manifest_url();
    return c;
}

shared::Result<Config> Config::load() {
    const fs::path path = TRY(config_path());
    std::error_code ec;
    // No file (or nothing we can even look at): the defaults, and nothing is written.
    // A link counts as something there, whether or not it leads anywhere.
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found || ec) return defaults();

    // Never through a link, and never waiting on a FIFO or device in its place.
    auto read = shared::files::read_regular_file(path);
    if (!read) return shared::fail(std::move(read).error().context("Failed to read config file"));
    const std::string text = std::move(*read);
    // Bytes that are not UTF-8 end in an error for the caller, whereas valid text that does not
    // parse leads to a backup and the defaults.
    if (!shared::text::is_valid_utf8(text))
        return shared::fail(shared::Error::message("stream did not contain valid UTF-8")
                                .context("Failed to read config file"));

    auto parsed = parse_config(text);
    if (parsed) return std::move(*parsed);

    // The settings cannot be used, but the file may still matter to its owner:
    // keep a copy that the next save does not overwrite.
    Config config = defaults();
    auto backup = write_backup(path, text);
    if (backup) {
        config_log()->warn("Unusable config.json ({}), using the defaults; kept a copy in {}",
                           parsed.error().display(), backup->string());
    } else {
        config_log()->warn(
            "Unusable config.json ({}), using the defaults; no copy could be kept ({}), so it "
            "is not saved over in this run",
            parsed.error().display(), backup.error().display());
        // The flag belongs to this object and its copies; a Config made afresh by defaults() does
        // not carry it.
        config.load_state.keep_unusable_file = true;
    }
    return config;
}

Status Config::save() const {
    if (load_state.keep_unusable_file)
        return shared::fail(
            shared::Error::message(
                "config.json was unusable and could not be backed up; it is kept as it is "
                "until the launcher starts again")
                .context("Failed to write config file"));
    auto path = config_path();
    if (!path) return shared::fail(std::move(path).error().context("Failed to write config file"));
    const std::string text = serialize_config(*this);
    // An Ely.by account's backend id holds its client secret: the file is the user's alone.
    if (auto written = shared::files::write_private_file_atomic(*path, text); !written)
        return shared::fail(std::move(written).error().context("Failed to write config file"));
    return {};
}

shared::Result<fs::path> Config::get_launcher_dir() const {
    fs::path dir;
    // A configured data_dir is used as it stands, without the launcher name appended. It does not
    // move config.json, whose path never depends on this setting.
    if (data_dir) {
        dir = *data_dir;
    } else {
        auto base = shared::platform::user_data_dir();
        if (!base) return shared::fail("Failed to get data directory");
        dir = *base / build_config::get_lower_launcher_name();
    }
    if (std::error_code ec = shared::paths::create_dir_all(dir))
        return shared::fail(shared::io_error(ec).context(
            fmt::format("Failed to create launcher directory {}", dir.string())));
    return dir;
}

shared::Result<fs::path> Config::get_assets_dir() const {
    // With assets_dir set, get_launcher_dir is not called, so the launcher directory is neither
    // created nor able to make this fail.
    fs::path dir = assets_dir ? fs::path(*assets_dir) : TRY(get_launcher_dir()) / "assets";
    if (std::error_code ec = shared::paths::create_dir_all(dir))
        return shared::fail(shared::io_error(ec).context(
            fmt::format("Failed to create assets directory {}", dir.string())));
    return dir;
}

Status Config::add_version_manifest_url(std::string url) {
    // Trimming comes before the comparisons, so stray spaces cannot add a second copy of a URL. A
    // blank, built-in or known URL returns success without writing the file.
    url = std::string(shared::text::trim(url));
    if (url.empty()) return {};
    if (url == build_config::VERSION_MANIFEST_URL) return {};
    for (const auto& u : extra_version_manifest_urls)
        if (u == url) return {};
    extra_version_manifest_urls.push_back(std::move(url));
    return save();
}

Status Config::remove_version_manifest_url(const std::string& url) {
    // Removes every equal entry and accepts an absent one; the save happens either way. The URL is
    // not trimmed here, so it must be passed as stored.
    std::erase(extra_version_manifest_urls, url);
    // The selection must not keep naming a source that was just removed.
    if (selected_version_manifest_url == url)
        selected_version_manifest_url = provide_default_version_manifest_url();
    return save();
}

// The pointer leads into auth_profiles: it is good only until that entry is erased or this Config
// goes away. Null means no selected instance or no account for it.
const AuthProfile* Config::get_selected_auth_profile() const {
    if (!selected_instance_name) return nullptr;
    auto it = auth_profiles.find(*selected_instance_name);
    return it == auth_profiles.end() ? nullptr : &it->second;
}

Status Config::set_selected_auth_profile(AuthProfile profile) {
    if (!selected_instance_name) {
        // Without an instance there is no key to store under. This counts as success, so an ok
        // result does not prove that the profile was stored.
        config_log()->warn("Failed to set selected auth profile: no selected instance name");
        return {};
    }
    auth_profiles.insert_or_assign(*selected_instance_name, std::move(profile));
    return save();
}

Status Config::clear_selected_auth_profile() {
    if (!selected_instance_name) {
        config_log()->warn("Failed to clear selected auth profile: no selected instance name");
        return {};
    }
    auth_profiles.erase(*selected_instance_name);
    return save();
}

// Built on the per-user data directory, not on a Config's data_dir, so the log's place can be
// found before any configuration is loaded.
shared::Result<fs::path> get_logs_path() {
    const fs::path data = TRY(utils::get_data_dir());
    fs::path logs = TRY(shared::paths::get_logs_dir(data));
    return logs / "launcher.log";
}

}  // namespace launcher::config::runtime_config
