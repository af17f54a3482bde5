// Tests that need a program of this machine (java, javac, xvfb-run, ...) skip where it
// is missing, but not under CI (CI=true): there a missing tool is an install step that
// went wrong, and a skipped test would let the run pass without it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace test_support {

// The names of `tools` not found along PATH, comma-separated; empty when all are there.
std::string missing_tools(std::initializer_list<std::string_view> tools);

// True when the CI variable is "true" (or "1"): missing tools fail the test.
bool tools_required();

}  // namespace test_support

// Ends the test (or SetUp) at once when one of the named tools is missing: a skip
// here, a failure under CI.
#define REQUIRE_TOOLS(...)                                                               \
    do {                                                                                 \
        const std::string missing_tools_ = ::test_support::missing_tools({__VA_ARGS__}); \
        if (!missing_tools_.empty()) {                                                   \
            if (::test_support::tools_required())                                        \
                GTEST_FAIL() << "not installed: " << missing_tools_                      \
                             << " (under CI a missing tool fails the test; see "         \
                                "scripts/install-deps)";                                 \
            GTEST_SKIP() << "not installed here: " << missing_tools_;                    \
        }                                                                                \
    } while (false)
