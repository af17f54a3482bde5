// What every transfer is given besides its request: the root certificates its TLS peer is checked
// against, and the system's proxy.
//
// The roots are built into the program (a public bundle, read at build time), so TLS works the
// same on every system, whatever certificate store it has or lacks.
#pragma once

#include <string>
#include <string_view>

#include <curl/curl.h>

#include "shared/platform/platform.hpp"

namespace shared::http {

// The built-in public root certificates, PEM.
std::string_view builtin_root_certificates();

// Certificates (PEM) that connections made afterwards trust besides the built-in roots, replacing
// those of an earlier call; empty: the built-in roots only. A setting for a private CA, such as a
// test's own.
void set_extra_root_certificates(std::string pem);

namespace detail {

// Sets the trusted roots and the proxy for `url` on a new easy handle. `proxy` is the
// system's setting, read once for many transfers.
void apply_trust_and_proxy(CURL* easy, std::string_view url, const platform::ProxySettings& proxy);

}  // namespace detail

}  // namespace shared::http
