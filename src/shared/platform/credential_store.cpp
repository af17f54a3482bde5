// The file store and the choice of store; the system stores are in their own files.
#include "shared/platform/credential_store.hpp"
#include "shared/base/target.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

#include "shared/base/file_io.hpp"
#include "shared/base/json.hpp"
#include "shared/logs.hpp"

namespace shared::platform {

namespace {

constexpr std::string_view LOG_TARGET = "shared::platform::credential_store";

// service -> account -> secret
using Items = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// The document dump_compact makes of the items, written straight from the maps: building
// it as a JSON value first costs more than the rest of a save.
std::string items_text(const Items& items) {
    std::size_t size = 2;
    for (const auto& [service, accounts] : items) {
        size += service.size() + 6;
        for (const auto& [account, secret] : accounts) size += account.size() + secret.size() + 6;
    }
    std::string out;
    out.reserve(size + size / 8);
    out += '{';
    for (const auto& [service, accounts] : items) {
        if (out.size() > 1) out += ',';
        json::append_compact_text(out, service);
        out += ":{";
        bool first = true;
        for (const auto& [account, secret] : accounts) {
            if (!first) out += ',';
            first = false;
            json::append_compact_text(out, account);
            out += ':';
            json::append_compact_text(out, secret);
        }
        out += '}';
    }
    out += '}';
    return out;
}

// Strict: a key given twice anywhere makes the file unusable, since we could not
// tell which secret is the right one.
Status read_items(const json::Value& doc, Items& out) {
    const json::Object* services = doc.object();
    if (!services) return fail(json::invalid_type(doc, "a map"));
    for (const auto& [service, accounts_value] : *services) {
        if (out.contains(service)) return fail(json::json_error("duplicate service key"));
        const json::Object* accounts = accounts_value.object();
        if (!accounts) return fail(json::invalid_type(accounts_value, "a map"));
        auto& inner = out[service];
        for (const auto& [account, secret_value] : *accounts) {
            if (inner.contains(account)) return fail(json::json_error("duplicate account key"));
            const std::string* secret = secret_value.string();
            if (!secret) return fail(json::invalid_type(secret_value, "a string"));
            inner.emplace(account, *secret);
        }
    }
    return {};
}

std::optional<std::string> find_secret(const Items& items, std::string_view service,
                                       std::string_view account) {
    auto s = items.find(service);
    if (s == items.end()) return std::nullopt;
    auto a = s->second.find(account);
    if (a == s->second.end()) return std::nullopt;
    return a->second;
}

// Which file a path names and its state: a replaced or rewritten file differs in one of
// them.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t mtime_s, mtime_ns, ctime_s, ctime_ns;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st) {
    return {st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Keeps the items it last read or wrote and reads the file again only once it is not
// that file any more: with thousands of accounts, parsing it costs more than a sign-in's
// whole save. Something else changing the file is still seen.
class FileStore final : public CredentialStore {
  public:
    explicit FileStore(std::filesystem::path file) : file_(std::move(file)) {}

    std::vector<Result<std::optional<std::string>>> read_many(
        std::string_view service, const std::vector<std::string>& accounts) override {
        std::lock_guard lock(mutex_);
        auto items = load();
        std::vector<Result<std::optional<std::string>>> out;
        out.reserve(accounts.size());
        for (const std::string& account : accounts) {
            if (!items) {
                out.emplace_back(fail(items.error()));
                continue;
            }
            out.emplace_back(find_secret(**items, service, account));
        }
        return out;
    }

    std::vector<Status> apply(std::string_view service,
                              const std::vector<Change>& changes) override {
        std::lock_guard lock(mutex_);
        Status done = apply_locked(service, changes);
        return std::vector<Status>(changes.size(), done);
    }

    Result<std::optional<std::string>> read(std::string_view service,
                                            std::string_view account) override {
        std::lock_guard lock(mutex_);
        return find_secret(*TRY(load()), service, account);
    }

    Status write(std::string_view service, std::string_view account,
                 std::string_view secret) override {
        std::lock_guard lock(mutex_);
        Items& items = *TRY(load());
        items[std::string(service)][std::string(account)] = std::string(secret);
        return store();
    }

    Status remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        return apply_locked(service, {Change{std::string(account), std::nullopt}});
    }

    std::string_view kind() const override { return "file"; }

  private:
    Status apply_locked(std::string_view service, const std::vector<Change>& changes) {
        if (changes.empty()) return {};
        Items& items = *TRY(load());
        bool changed = false;
        for (const Change& c : changes) {
            if (c.secret) {
                auto s = items.find(service);
                if (s == items.end())
                    s = items.emplace(std::string(service), Items::mapped_type{}).first;
                auto a = s->second.find(c.account);
                if (a == s->second.end()) {
                    s->second.emplace(c.account, *c.secret);
                    changed = true;
                } else if (a->second != *c.secret) {
                    a->second = *c.secret;
                    changed = true;
                }
                continue;
            }
            auto s = items.find(service);
            if (s == items.end() || s->second.erase(c.account) == 0) continue;
            changed = true;
            if (s->second.empty()) items.erase(s);
        }
        if (!changed) return {};
        return store();
    }

    // The items the file holds now.
    Result<Items*> load() {
        struct stat st {};
        if (known_ && ::lstat(file_.c_str(), &st) == 0 && identity_of(st) == *known_)
            return &items_;
        known_.reset();
        items_.clear();
        auto fd = files::open_regular_file(file_);
        if (!fd) {
            if (is_io_error(fd.error(), std::errc::no_such_file_or_directory)) return &items_;
            return fail(std::move(fd).error().context(
                fmt::format("Failed to read credential file {}", file_.string())));
        }
        // The state of the descriptor read, so a change after the read is seen next time.
        if (::fstat(fd->get(), &st) != 0)
            return fail(
                io_error(files::last_os_error())
                    .context(fmt::format("Failed to read credential file {}", file_.string())));
        auto text = files::read_to_end(fd->get());
        if (!text)
            return fail(std::move(text).error().context(
                fmt::format("Failed to read credential file {}", file_.string())));
        // Parse errors never quote the input, so no secret reaches the error.
        auto doc = json::parse(*text);
        Status read = doc ? read_items(*doc, items_) : Status(fail(std::move(doc).error()));
        if (!read) {
            items_.clear();
            return fail(std::move(read).error().context(
                fmt::format("Unusable credential file {}", file_.string())));
        }
        known_ = identity_of(st);
        return &items_;
    }

    // Writes items_, which a caller has changed. Until it is written they are not what the
    // file holds, so a failure drops them and the next use reads the file again.
    Status store() {
        known_.reset();
        auto written = files::write_private_file_atomic(file_, items_text(items_));
        if (!written) {
            items_.clear();
            return fail(std::move(written).error().context(
                fmt::format("Failed to write credential file {}", file_.string())));
        }
        struct stat st {};
        if (::lstat(file_.c_str(), &st) == 0) known_ = identity_of(st);
        return {};
    }

    std::filesystem::path file_;
    std::mutex mutex_;
    Items items_;
    // The file items_ mirrors; none when they must be read again.
    std::optional<FileIdentity> known_;
};

std::atomic<bool> warned_file_fallback{false};

}  // namespace

std::vector<Result<std::optional<std::string>>> CredentialStore::read_many(
    std::string_view service, const std::vector<std::string>& accounts) {
    std::vector<Result<std::optional<std::string>>> out;
    out.reserve(accounts.size());
    for (const std::string& account : accounts) out.push_back(read(service, account));
    return out;
}

std::vector<Status> CredentialStore::apply(std::string_view service,
                                           const std::vector<Change>& changes) {
    std::vector<Status> out;
    out.reserve(changes.size());
    for (const Change& c : changes)
        out.push_back(c.secret ? write(service, c.account, *c.secret) : remove(service, c.account));
    return out;
}

std::unique_ptr<CredentialStore> open_file_store(std::filesystem::path file) {
    return std::make_unique<FileStore>(std::move(file));
}

Result<std::unique_ptr<CredentialStore>> open_system_store() {
#if VORN_TARGET_MACOS
    return open_keychain_store();
#else
    return open_secret_service_store();
#endif
}

std::unique_ptr<CredentialStore> open_stand_in_store(const std::filesystem::path& file,
                                                     const Error& why) {
    auto log = logs::get(LOG_TARGET);
    log->debug("No system credential store: {}", why.chain());
    if (!warned_file_fallback.exchange(true))
        log->warn("No system credential store answers; sign-in tokens are stored in the file {}",
                  file.string());
    return open_file_store(file);
}

std::unique_ptr<CredentialStore> open_default_store(const std::filesystem::path& fallback_file) {
    auto system = open_system_store();
    if (system) return std::move(*system);
    return open_stand_in_store(fallback_file, system.error());
}

Result<std::optional<std::filesystem::path>> set_aside_unusable_file(
    const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    if (status.type() == fs::file_type::not_found) return std::nullopt;
    if (ec)
        return fail(io_error(ec).context(
            fmt::format("Failed to look at credential file {}", file.string())));
    if (status.type() == fs::file_type::regular) {
        // A file that cannot be read now (an I/O error) may be fine later: left alone.
        auto text = files::read_regular_file(file);
        if (!text)
            return fail(std::move(text).error().context(
                fmt::format("Failed to read credential file {}", file.string())));
        Items items;
        auto doc = json::parse(*text);
        if (doc && read_items(*doc, items)) return std::nullopt;
    }
    // Renamed, so a link moves as a link and its target is never touched.
    for (int i = 0; i < 100; ++i) {
        fs::path aside = file;
        aside += i == 0 ? std::string(".bak") : fmt::format(".bak.{}", i);
        if (fs::symlink_status(aside, ec).type() != fs::file_type::not_found) continue;
        fs::rename(file, aside, ec);
        if (ec)
            return fail(io_error(ec).context(
                fmt::format("Failed to move credential file {} aside", file.string())));
        return aside;
    }
    return fail("Failed to move credential file {} aside: no free name", file.string());
}

}  // namespace shared::platform
