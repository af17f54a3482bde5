// A progress bar that writes down every call, for tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shared/progress.hpp"

namespace test_support {

// Names each message as the recording shows it; bars without messages show "message".
struct PlainMessageName {
    std::string operator()(shared::progress::NoMessage) const { return "message"; }
};

template <class M, class Name>
class BasicRecordingBar final : public shared::progress::ProgressBar<M> {
  public:
    void set_message(M m) override { add(Name{}(m)); }
    void set_length(std::uint64_t n) override { add(fmt::format("length {}", n)); }
    void inc(std::uint64_t n) override { add(fmt::format("inc {}", n)); }
    void finish() override { add("finish"); }
    void set_unit(shared::progress::ProgressUnit) override { add("unit"); }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

using RecordingBar = BasicRecordingBar<shared::progress::NoMessage, PlainMessageName>;

// The calls a run over `n` items makes when every item succeeds.
inline std::vector<std::string> full_run(std::size_t n) {
    std::vector<std::string> calls{fmt::format("length {}", n)};
    for (std::size_t i = 0; i < n; ++i) calls.push_back("inc 1");
    calls.push_back("finish");
    return calls;
}

}  // namespace test_support
