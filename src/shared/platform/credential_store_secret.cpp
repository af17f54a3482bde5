// The Secret Service (GNOME Keyring, KWallet, KeePassXC) through libsecret.
#include "shared/base/target.hpp"
#include "shared/platform/credential_store.hpp"

#if !VORN_TARGET_MACOS
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include <libsecret/secret.h>
#include <sys/stat.h>
#endif

namespace shared::platform {

#if !VORN_TARGET_MACOS
namespace {

// One static object, so the pointer stays valid for the whole run. Every call passes this same
// schema, which is what lets a lookup find what a store wrote; the entry with a null name ends the
// attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "net.vornhub.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

// Takes a GError and gives our error; GLib's message names the D-Bus failure,
// never an item's secret.
Error take_error(std::string_view what, GError* error) {
    // The message belongs to the GError, so it is copied before the error is freed. A null error
    // is accepted too, since a call can report failure without setting one.
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return Error::format("Secret Service {} failed: {}", what, text);
}

// Without an address GLib would try to start a bus through X11 autolaunch; we only
// talk to a bus that is already there.
bool session_bus_announced() {
    // A non-empty address is taken at its word. Otherwise the usual socket is looked for: with
    // XDG_RUNTIME_DIR set to /run/user/1000, that is /run/user/1000/bus, and it must really be a
    // socket, not just an existing file.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    struct stat st {};
    const std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Keeps no connection or other state of its own. Only read_many is overridden for batches; apply
// is inherited and runs write or remove once per change.
class SecretServiceStore final : public CredentialStore {
  public:
    Result<std::optional<std::string>> read(std::string_view service,
                                            std::string_view account) override {
        // libsecret takes zero-terminated strings, which a string_view does not guarantee, hence
        // the copies.
        const std::string s(service), a(account);
        GError* error = nullptr;
        // The attributes are name and value pairs closed by a null pointer; leaving that out would
        // make the call read past its arguments.
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                    "account", a.c_str(), nullptr);
        // Checked before the null test below, because a null secret means "no such item" only when
        // no error was set.
        if (error) {
            if (secret) secret_password_free(secret);
            return fail(take_error("lookup", error));
        }
        if (!secret) return std::nullopt;
        std::string out(secret);
        // The returned text is ours to free, and must go back through libsecret's own function,
        // not g_free, since it may lie in its non-pageable memory.
        secret_password_free(secret);
        return out;
    }

    Status write(std::string_view service, std::string_view account,
                 std::string_view secret) override {
        const std::string s(service), a(account), value(secret);
        // The label is what keyring programs display: service "games" and account "bob" give
        // "games bob". Lookups go by the attributes, not by this text.
        const std::string label = s + " " + a;
        GError* error = nullptr;
        // An item with the same attributes in the collection is replaced, so writing twice leaves
        // one item with the newer secret.
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), nullptr, &error, "service",
                                                 s.c_str(), "account", a.c_str(), nullptr);
        if (error || !ok) return fail(take_error("store", error));
        return {};
    }

    Status remove(std::string_view service, std::string_view account) override {
        const std::string s(service), a(account);
        GError* error = nullptr;
        // False without an error: there was nothing to remove.
        (void)secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account",
                                         a.c_str(), nullptr);
        // Only the error decides; the returned boolean is ignored so that removing a missing item
        // succeeds.
        if (error) return fail(take_error("clear", error));
        return {};
    }

    std::string_view kind() const override { return "secret service"; }

    // One search for every item of the service, secrets loaded with it, instead of a
    // lookup (a round trip over the bus) per account.
    std::vector<Result<std::optional<std::string>>> read_many(
        std::string_view service, const std::vector<std::string>& accounts) override {
        // The attribute table below stores bare pointers, so this copy has to outlive the search.
        const std::string s(service);
        GError* error = nullptr;
        SecretService* bus = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        std::vector<Result<std::optional<std::string>>> out;
        if (!bus) {
            // One failure stands for the whole batch: it is repeated for each account, so the
            // caller still gets one result per account in order.
            const Error e = take_error("connect", error);
            for (std::size_t i = 0; i < accounts.size(); ++i) out.emplace_back(fail(e));
            return out;
        }
        // Made without free functions, so the table never frees its keys or values; that is why a
        // literal and the buffer of s may go in. Leaving out the account makes the search match
        // all accounts of the service.
        GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(s.c_str()));
        GList* items = secret_service_search_sync(
            bus, schema(), attributes,
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                           SECRET_SEARCH_LOAD_SECRETS),
            nullptr, &error);
        // Both are released before the error is looked at, so the failing and the successful path
        // each drop them exactly once.
        g_hash_table_unref(attributes);
        g_object_unref(bus);
        if (error) {
            if (items) g_list_free_full(items, g_object_unref);
            const Error e = take_error("search", error);
            for (std::size_t i = 0; i < accounts.size(); ++i) out.emplace_back(fail(e));
            return out;
        }
        // The first item of an account wins, as with a lookup.
        std::map<std::string, std::string, std::less<>> found;
        for (GList* l = items; l != nullptr; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            GHashTable* attrs = secret_item_get_attributes(item);
            // This pointer belongs to attrs, as the text below belongs to value, so both are
            // copied into the map before either is released.
            const auto* account = static_cast<const char*>(g_hash_table_lookup(attrs, "account"));
            // Null when the item's secret was not loaded; such an item is skipped and its account
            // reads as having none.
            SecretValue* value = secret_item_get_secret(item);
            if (account && value) {
                const gchar* text = secret_value_get_text(value);
                // emplace leaves an existing key alone: if "bob" turns up with "x" and then with
                // "y", "x" stays.
                if (text) found.emplace(account, text);
            }
            if (value) secret_value_unref(value);
            g_hash_table_unref(attrs);
        }
        g_list_free_full(items, g_object_unref);
        // Walks the request, not the search result, so order and repeats are kept: with only "bob"
        // stored, asking for "amy", "bob", "bob" gives none, then his secret twice.
        for (const std::string& account : accounts) {
            auto it = found.find(account);
            out.emplace_back(it == found.end() ? std::optional<std::string>()
                                               : std::optional<std::string>(it->second));
        }
        return out;
    }
};

}  // namespace

Result<std::unique_ptr<CredentialStore>> open_secret_service_store() {
    // Must come before the first libsecret call, since that call is what would make GLib look for
    // a bus.
    if (!session_bus_announced()) return fail("No D-Bus session bus");
    GError* error = nullptr;
    SecretService* service =
        secret_service_get_sync(static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION |
                                                                SECRET_SERVICE_LOAD_COLLECTIONS),
                                nullptr, &error);
    if (!service) return fail(take_error("connect", error));
    // Writes go to the default collection; without one, or with it locked, a store
    // would need a prompt that may never come (no desktop), so we do not use it.
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    // The collection has its own reference, so the service can be released here, ahead of the
    // returns below.
    g_object_unref(service);
    // Null has two meanings: with an error the request failed, without one no collection carries
    // the default alias.
    if (!collection) {
        if (error) return fail(take_error("open default collection", error));
        return fail("The Secret Service has no default collection");
    }
    // Read before the reference is dropped, as the collection may be gone afterwards.
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) return fail("The Secret Service's default collection is locked");
    // Nothing from the checks is handed on; the store reaches the service again through libsecret
    // on each call.
    return std::make_unique<SecretServiceStore>();
}
#else
// Lets the function be linked on macOS, where open_system_store chooses the keychain instead.
Result<std::unique_ptr<CredentialStore>> open_secret_service_store() {
    return fail("The Secret Service is not used on macOS");
}
#endif

}  // namespace shared::platform
