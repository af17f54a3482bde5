// The file store and the choice of store; the system stores are in their own files.
#include "shared/platform/credential_store.hpp"
#include "shared/base/target.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <system_error>

#include "shared/base/file_io.hpp"
#include "shared/base/json.hpp"
#include "shared/logs.hpp"

namespace shared::platform {

namespace {

constexpr std::string_view LOG_TARGET = "shared::platform::credential_store";

// service -> account -> secret
using Items = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// Adds a member to an object without looking for its key first, as operator[] does one
// key at a time (a whole map written so costs the square of its size). Only for a key
// the object cannot hold yet, such as each key of a map written in its order.
void append_new_member(json::Out& object, std::string key, json::Out value) {
    object.get_ref<json::Out::object_t&>().emplace_back(std::move(key), std::move(value));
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
            out.emplace_back(find_secret(*items, service, account));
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
        return find_secret(TRY(load()), service, account);
    }

    Status write(std::string_view service, std::string_view account,
                 std::string_view secret) override {
        std::lock_guard lock(mutex_);
        Items items = TRY(load());
        items[std::string(service)][std::string(account)] = std::string(secret);
        return store(items);
    }

    Status remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        return apply_locked(service, {Change{std::string(account), std::nullopt}});
    }

    std::string_view kind() const override { return "file"; }

  private:
    Status apply_locked(std::string_view service, const std::vector<Change>& changes) {
        if (changes.empty()) return {};
        Items items = TRY(load());
        bool changed = false;
        for (const Change& c : changes) {
            if (c.secret) {
                std::string& slot = items[std::string(service)][c.account];
                changed = changed || slot != *c.secret;
                slot = *c.secret;
                continue;
            }
            auto s = items.find(service);
            if (s == items.end() || s->second.erase(c.account) == 0) continue;
            changed = true;
            if (s->second.empty()) items.erase(s);
        }
        if (!changed) return {};
        return store(items);
    }

    Result<Items> load() const {
        auto text = files::read_regular_file(file_);
        if (!text) {
            if (is_io_error(text.error(), std::errc::no_such_file_or_directory)) return Items{};
            return fail(std::move(text).error().context(
                fmt::format("Failed to read credential file {}", file_.string())));
        }
        // Parse errors never quote the input, so no secret reaches the error.
        auto doc = json::parse(*text);
        Items items;
        Status read = doc ? read_items(*doc, items) : Status(fail(std::move(doc).error()));
        if (!read)
            return fail(std::move(read).error().context(
                fmt::format("Unusable credential file {}", file_.string())));
        return items;
    }

    Status store(const Items& items) const {
        // The maps' keys are unique and in order: each member is appended, not looked up.
        json::Out doc = json::Out::object();
        for (const auto& [service, accounts] : items) {
            json::Out inner = json::Out::object();
            for (const auto& [account, secret] : accounts)
                append_new_member(inner, account, secret);
            append_new_member(doc, service, std::move(inner));
        }
        auto written = files::write_private_file_atomic(file_, json::dump_compact(doc));
        if (!written)
            return fail(std::move(written).error().context(
                fmt::format("Failed to write credential file {}", file_.string())));
        return {};
    }

    std::filesystem::path file_;
    std::mutex mutex_;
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
