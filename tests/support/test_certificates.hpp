// Certificates made in memory for TLS tests: a CA of the test's own and server identities, signed
// by it or by nobody. Nothing is written to disk, and no key is kept in the repository.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace test_support {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A certificate with its private key.
struct Identity {
    std::unique_ptr<X509, X509Free> cert;
    std::unique_ptr<EVP_PKEY, KeyFree> key;

    std::string cert_pem() const;
};

class TestCa {
  public:
    TestCa();
    // The CA's certificate, PEM: what a client must trust.
    std::string pem() const { return ca_.cert_pem(); }
    // A server certificate for `hosts` (DNS names or IPv4 addresses) signed by this CA.
    Identity issue(const std::vector<std::string>& hosts) const;

  private:
    Identity ca_;
};

// A server certificate for `hosts` that signs itself (no CA vouches for it).
Identity self_signed(const std::vector<std::string>& hosts);

}  // namespace test_support
