// The macOS keychain's generic-password items.
#include "shared/base/target.hpp"
#include "shared/platform/credential_store.hpp"

#if VORN_TARGET_MACOS
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#endif

namespace shared::platform {

#if VORN_TARGET_MACOS
namespace {

// Owns one Core Foundation reference.
template <class T>
struct CfRef {
    // Null when a create call failed or nothing was returned; the destructor allows for that,
    // because CFRelease must not be given null.
    T ref = nullptr;
    explicit CfRef(T r) : ref(r) {}
    ~CfRef() {
        if (ref) CFRelease(ref);
    }
    // A copy would release the same reference a second time, so an owner can be neither copied nor
    // assigned.
    CfRef(const CfRef&) = delete;
    CfRef& operator=(const CfRef&) = delete;
};

// Returns a reference the caller must release; the callers here hand it straight to a CfRef. The
// length is passed along, so the view needs no terminating zero.
CFStringRef cf_string(std::string_view s) {
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(s.data()),
                                   static_cast<CFIndex>(s.size()), kCFStringEncodingUTF8, false);
}

// Carries only the name of the operation and the numeric status, so neither the item's names nor
// its secret can reach a log through it.
Error keychain_error(std::string_view what, OSStatus status) {
    return Error::format("Keychain {} failed (status {})", what, static_cast<int>(status));
}

// kSecClass, service and account: the part of every query that names the item.
CFMutableDictionaryRef item_query(CFStringRef service, CFStringRef account) {
    // These callbacks make the dictionary retain what is put in it, so it does not depend on how
    // long the caller keeps its own references. It is mutable because read and write add further
    // keys to it, and the caller must release it.
    CFMutableDictionaryRef q = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(q, kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(q, kSecAttrService, service);
    CFDictionarySetValue(q, kSecAttrAccount, account);
    return q;
}

// Holds no state: each call builds its own query and asks the keychain afresh. read_many and apply
// are inherited, so they go through read, write and remove item by item.
class KeychainStore final : public CredentialStore {
  public:
    Result<std::optional<std::string>> read(std::string_view service,
                                            std::string_view account) override {
        CfRef s(cf_string(service));
        CfRef a(cf_string(account));
        CfRef q(item_query(s.ref, a.ref));
        // Without a kSecReturn key the search would report only a status and leave found null.
        // With the limit of one below, the result is a single data object instead of an array.
        CFDictionarySetValue(q.ref, kSecReturnData, kCFBooleanTrue);
        CFDictionarySetValue(q.ref, kSecMatchLimit, kSecMatchLimitOne);
        CFTypeRef found = nullptr;
        OSStatus st = SecItemCopyMatching(q.ref, &found);
        if (st == errSecItemNotFound) return std::nullopt;
        if (st != errSecSuccess) return fail(keychain_error("read", st));
        // The search hands over a reference of its own, which is released here once the bytes are
        // copied out.
        CfRef data(static_cast<CFDataRef>(found));
        // Copied by length, so zero bytes inside a secret survive, and an empty secret comes back
        // as an empty string, distinct from the none of a missing item.
        return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.ref)),
                           static_cast<std::size_t>(CFDataGetLength(data.ref)));
    }

    Status write(std::string_view service, std::string_view account,
                 std::string_view secret) override {
        CfRef s(cf_string(service));
        CfRef a(cf_string(account));
        CfRef q(item_query(s.ref, a.ref));
        CfRef data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(secret.data()),
                                static_cast<CFIndex>(secret.size())));
        CfRef change(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks));
        CFDictionarySetValue(change.ref, kSecValueData, data.ref);
        // Update comes first because adding an item that already exists fails as a duplicate. The
        // query only selects the item; the new data travels in a separate dictionary.
        OSStatus st = SecItemUpdate(q.ref, change.ref);
        if (st == errSecItemNotFound) {
            // Nothing to update, so the same query, now with the secret added, serves as the full
            // description of the new item.
            CFDictionarySetValue(q.ref, kSecValueData, data.ref);
            st = SecItemAdd(q.ref, nullptr);
        }
        if (st != errSecSuccess) return fail(keychain_error("write", st));
        return {};
    }

    Status remove(std::string_view service, std::string_view account) override {
        CfRef s(cf_string(service));
        CfRef a(cf_string(account));
        CfRef q(item_query(s.ref, a.ref));
        OSStatus st = SecItemDelete(q.ref);
        // A missing item counts as removed, as the interface promises.
        if (st != errSecSuccess && st != errSecItemNotFound)
            return fail(keychain_error("delete", st));
        return {};
    }

    std::string_view kind() const override { return "keychain"; }
};

}  // namespace

Result<std::unique_ptr<CredentialStore>> open_keychain_store() {
    // A search that may not ask the user anything: a locked keychain with nobody to
    // unlock it (a login over ssh) answers that it cannot, and the file stands in.
    CfRef s(cf_string("vorn keychain probe"));
    CfRef q(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks));
    // No account is named and only attributes are requested, so the probe matches whatever item
    // has this service name and never fetches a secret.
    CFDictionarySetValue(q.ref, kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(q.ref, kSecAttrService, s.ref);
    CFDictionarySetValue(q.ref, kSecReturnAttributes, kCFBooleanTrue);
    CFDictionarySetValue(q.ref, kSecMatchLimit, kSecMatchLimitOne);
    CFDictionarySetValue(q.ref, kSecUseAuthenticationUI, kSecUseAuthenticationUIFail);
    CFTypeRef found = nullptr;
    const OSStatus st = SecItemCopyMatching(q.ref, &found);
    if (found) CFRelease(found);
    // Not found is a good answer here: it shows that the keychain could be searched.
    if (st != errSecSuccess && st != errSecItemNotFound) return fail(keychain_error("probe", st));
    return std::make_unique<KeychainStore>();
}
#else
// Keeps the function defined on every platform, so callers get an ordinary error instead of a link
// failure.
Result<std::unique_ptr<CredentialStore>> open_keychain_store() {
    return fail("The keychain exists only on macOS");
}
#endif

}  // namespace shared::platform
