// The keychain item calls, declared from their documented signatures for the macOS syntax
// check (see CoreFoundation/CoreFoundation.h beside it).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

extern "C" {

typedef std::int32_t OSStatus;
// A search without a match reports errSecItemNotFound, so callers can tell absence from a real
// failure.
enum : OSStatus { errSecSuccess = 0, errSecItemNotFound = -25300 };

extern const CFStringRef kSecClass;
extern const CFStringRef kSecClassGenericPassword;
extern const CFStringRef kSecAttrService;
extern const CFStringRef kSecAttrAccount;
extern const CFStringRef kSecReturnData;
extern const CFStringRef kSecReturnAttributes;
extern const CFStringRef kSecMatchLimit;
extern const CFStringRef kSecMatchLimitOne;
extern const CFStringRef kSecMatchLimitAll;
extern const CFStringRef kSecValueData;
extern const CFStringRef kSecUseAuthenticationUI;
extern const CFStringRef kSecUseAuthenticationUIFail;

// The query's return keys and match limit decide the type behind result, so check its type ID
// before casting. On success the caller releases it.
OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result);
OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result);
// The query selects the items; the second dictionary holds just the values to change.
OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributesToUpdate);
// Removes every item the query matches, so a broad query deletes more than one.
OSStatus SecItemDelete(CFDictionaryRef query);
}
