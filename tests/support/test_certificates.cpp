/*
 * Builds X.509 certificates with fresh P-256 keys through OpenSSL. The public functions all go
 * through make(), which fills in the fields, adds the extensions and signs last. A TestCa keeps
 * its identity and lends it as issuer to issue(). Any failure that is checked throws.
 */
#include "support/test_certificates.hpp"

#include <stdexcept>

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace test_support {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::unique_ptr<EVP_PKEY, KeyFree> new_key() {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL which certificates the key identifier extensions take their values
    // from.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

std::string alt_names(const std::vector<std::string>& hosts) {
    std::string out;
    for (const std::string& h : hosts) {
        in_addr addr{};
        if (!out.empty()) out += ',';
        out += (inet_pton(AF_INET, h.c_str(), &addr) == 1 ? "IP:" : "DNS:") + h;
    }
    return out;
}

// A certificate for `key` named `cn`, signed by `issuer` (itself when null).
Identity make(const std::string& cn, std::unique_ptr<EVP_PKEY, KeyFree> key, const Identity* issuer,
              bool is_ca, const std::vector<std::string>& hosts) {
    // Counts up across calls, so certificates of one issuer never share a serial number within the
    // process.
    static long serial = 1;
    Identity id;
    id.cert.reset(X509_new());
    X509* cert = id.cert.get();
    check(cert != nullptr, "certificate");
    // The field counts from zero: 2 means version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from an hour ago, which tolerates small clock differences, until seven days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509* issuer_cert = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
    // The subject identifier hashes the public key, so the key must be set already. It also
    // precedes the authority identifier, which a self-signed certificate copies from itself.
    add_ext(cert, issuer_cert, NID_subject_key_identifier, "hash");
    add_ext(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
    if (is_ca) {
        add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
        add_ext(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
        add_ext(cert, issuer_cert, NID_subject_alt_name, alt_names(hosts));
    }
    EVP_PKEY* signer = issuer ? issuer->key.get() : key.get();
    // Signing comes last, as the signature covers all fields above. `key` may be the signer, so it
    // is moved only afterwards.
    check(X509_sign(cert, signer, EVP_sha256()) > 0, "signature");
    id.key = std::move(key);
    return id;
}

}  // namespace

std::string Identity::cert_pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(bio && PEM_write_bio_X509(bio.get(), cert.get()) == 1, "PEM");
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

TestCa::TestCa() : ca_(make("Vorn Hub test CA", new_key(), nullptr, true, {})) {}

Identity TestCa::issue(const std::vector<std::string>& hosts) const {
    // The first host doubles as the common name; with no hosts it is "server".
    return make(hosts.empty() ? "server" : hosts.front(), new_key(), &ca_, false, hosts);
}

Identity self_signed(const std::vector<std::string>& hosts) {
    return make(hosts.empty() ? "server" : hosts.front(), new_key(), nullptr, false, hosts);
}

}  // namespace test_support
