/*
 * Works out the HTTP and HTTPS proxies and the list of hosts that bypass them. The environment is
 * read first; on macOS the system's network settings are consulted only if it named no proxy at
 * all. The helpers turn absent or wrongly typed settings into empty text or 0, so a broken entry
 * reads as "no proxy" and never as an error.
 */
#include <cstdlib>
#include <initializer_list>

#include "shared/base/target.hpp"
#include "shared/platform/platform.hpp"

#if VORN_TARGET_MACOS
#include <CoreFoundation/CoreFoundation.h>
#include <SystemConfiguration/SystemConfiguration.h>
#endif

namespace shared::platform {

namespace {

// Gives the first value that is set and not empty, so an empty lower-case variable does not hide
// its upper-case twin.
std::string env_first(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
    }
    return {};
}

#if VORN_TARGET_MACOS
std::string cf_text(CFTypeRef value) {
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return {};
    auto s = static_cast<CFStringRef>(value);
    CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8);
    // One byte more than the longest possible UTF-8 form, for the terminator; the surplus is cut
    // off below at the first NUL.
    std::string out(static_cast<std::size_t>(max) + 1, '\0');
    if (!CFStringGetCString(s, out.data(), max + 1, kCFStringEncodingUTF8)) return {};
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// Gives 0 for a missing value, another type or a number that does not fit an int, so callers can
// treat 0 as "off" or "not given".
int cf_int(CFTypeRef value) {
    int n = 0;
    if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) return 0;
    return CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberIntType, &n) ? n : 0;
}

// "host:port" of one enabled proxy, or empty.
std::string system_entry(CFDictionaryRef d, CFStringRef enable, CFStringRef host,
                         CFStringRef port) {
    if (cf_int(CFDictionaryGetValue(d, enable)) == 0) return {};
    std::string h = cf_text(CFDictionaryGetValue(d, host));
    if (h.empty()) return {};
    int p = cf_int(CFDictionaryGetValue(d, port));
    return p > 0 ? h + ":" + std::to_string(p) : h;
}
#endif

}  // namespace

ProxySettings system_proxy() {
    ProxySettings p;
    std::string all = env_first({"all_proxy", "ALL_PROXY"});
    p.http = env_first({"http_proxy", "HTTP_PROXY"});
    p.https = env_first({"https_proxy", "HTTPS_PROXY"});
    if (p.http.empty()) p.http = all;
    if (p.https.empty()) p.https = all;
    p.no_proxy = env_first({"no_proxy", "NO_PROXY"});
#if VORN_TARGET_MACOS
    // One proxy from the environment is enough to skip the system settings for both schemes: with
    // only https_proxy set, http stays direct.
    if (!p.http.empty() || !p.https.empty()) return p;
    // The Copy call hands over ownership, so the dictionary must be released below; the values
    // looked up in it are borrowed and valid only until then.
    CFDictionaryRef d = SCDynamicStoreCopyProxies(nullptr);
    if (d == nullptr) return p;
    p.http = system_entry(d, kSCPropNetProxiesHTTPEnable, kSCPropNetProxiesHTTPProxy,
                          kSCPropNetProxiesHTTPPort);
    p.https = system_entry(d, kSCPropNetProxiesHTTPSEnable, kSCPropNetProxiesHTTPSProxy,
                           kSCPropNetProxiesHTTPSPort);
    // Exceptions such as "*.local" or "localhost"; curl takes ".local" for a domain.
    auto list = static_cast<CFArrayRef>(CFDictionaryGetValue(d, kSCPropNetProxiesExceptionsList));
    if (list != nullptr && CFGetTypeID(list) == CFArrayGetTypeID()) {
        for (CFIndex i = 0; i < CFArrayGetCount(list); ++i) {
            std::string host = cf_text(CFArrayGetValueAtIndex(list, i));
            if (host.starts_with("*")) host.erase(0, 1);
            if (host.empty()) continue;
            // Adds to what the environment gave: "a.com" followed by the exception "*.local"
            // becomes "a.com,.local".
            if (!p.no_proxy.empty()) p.no_proxy += ',';
            p.no_proxy += host;
        }
    }
    CFRelease(d);
#endif
    return p;
}

}  // namespace shared::platform
