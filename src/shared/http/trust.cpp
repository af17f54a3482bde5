#include "shared/http/trust.hpp"

#include <atomic>
#include <cctype>
#include <cstddef>
#include <list>
#include <mutex>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "shared/platform/platform.hpp"

namespace shared::http::detail {
// Generated from the bundle at build time; ends with a NUL that the size leaves out.
extern const unsigned char root_certificates_pem[];
extern const std::size_t root_certificates_pem_size;
}  // namespace shared::http::detail

namespace shared::http {

namespace {

// One set of trusted roots: the PEM text and, parsed once, the OpenSSL store made from it.
// Parsing the public bundle costs a sizeable part of a TLS handshake, so connections share the
// store instead of each reading the text again.
struct TrustSet {
    std::string pem;
    X509_STORE* store = nullptr;  // owned for the life of the process
};

X509_STORE* parse_store(std::string_view pem) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return nullptr;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return store;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos == nullptr) return store;
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    return store;
}

// Parsed on the first TLS handshake (not before: plain HTTP never pays for it) and never freed,
// as transfers may run until the process ends.
X509_STORE* builtin_store() {
    static X509_STORE* store = parse_store(builtin_root_certificates());
    return store;
}

// Every extra set ever made stays alive: transfers point at it, and it changes only when a test
// sets its own CA.
std::mutex trust_mutex;
std::list<TrustSet>& extra_sets() {
    static auto* sets = new std::list<TrustSet>;
    return *sets;
}
std::atomic<const TrustSet*> current_extra{nullptr};

// Called by curl (OpenSSL back end) for each new TLS context: the context checks peers against
// the shared store (the extra set given as `user`, else the built-in one). No exception may leave
// it.
CURLcode use_trust_set(CURL*, void* ssl_ctx, void* user) noexcept {
    auto* extra = static_cast<const TrustSet*>(user);
    X509_STORE* store = extra ? extra->store : builtin_store();
    if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::string_view builtin_root_certificates() {
    return {reinterpret_cast<const char*>(detail::root_certificates_pem),
            detail::root_certificates_pem_size};
}

void set_extra_root_certificates(std::string pem) {
    if (pem.empty()) {
        current_extra.store(nullptr);
        return;
    }
    std::lock_guard lock(trust_mutex);
    TrustSet& set = extra_sets().emplace_back();
    set.pem = std::string(builtin_root_certificates()) + "\n" + pem;
    set.store = parse_store(set.pem);
    current_extra.store(&set);
}

namespace detail {

void apply_trust_and_proxy(CURL* easy, std::string_view url, const platform::ProxySettings& proxy) {
    // Only our roots: neither the system's file nor its directory, which macOS lacks anyway.
    const TrustSet* extra = current_extra.load();
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TrustSet*>(extra));
    if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_trust_set) != CURLE_OK) {
        // A TLS back end other than OpenSSL reads the same roots from the text.
        std::string_view pem = extra ? std::string_view(extra->pem) : builtin_root_certificates();
        curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }

    // One proxy per transfer, chosen by the scheme of its first URL; an empty one means direct
    // (curl then reads no environment of its own: the platform layer has done that).
    const std::string& chosen = starts_with_nocase(url, "https:") ? proxy.https : proxy.http;
    curl_easy_setopt(easy, CURLOPT_PROXY, chosen.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
}

}  // namespace detail

}  // namespace shared::http
