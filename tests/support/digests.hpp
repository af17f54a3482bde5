// Digests of test bytes in the lower-case hex that metadata documents carry.
#pragma once

#include <string>
#include <string_view>

#include "shared/files/hashing.hpp"

namespace test_support {

inline std::string sha1_of(std::string_view bytes) {
    return shared::files::hash_bytes(bytes, shared::files::HashAlgo::sha1);
}

inline std::string sha256_of(std::string_view bytes) {
    return shared::files::hash_bytes(bytes, shared::files::HashAlgo::sha256);
}

}  // namespace test_support
