// The interface through which long operations report how far they are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace shared::progress {

// How amounts are shown: divided by `divisor`, followed by `name` (for bytes: "MB", 1048576).
struct ProgressUnit {
    std::string name;
    std::uint64_t divisor = 1;
};

// The part of a bar that does not depend on the message type. Operations that only
// count (hashing, downloading) take this, so any ProgressBar<M> serves them.
class ProgressCounter {
  public:
    virtual ~ProgressCounter() = default;
    virtual void set_length(std::uint64_t length) = 0;
    virtual void inc(std::uint64_t delta) = 0;
    virtual void finish() = 0;
    // Empties the bar.
    virtual void reset() { set_length(0); }
};

// Every operation may be called from any thread; implementations guard their state.
template <class M>
class ProgressBar : public ProgressCounter {
  public:
    virtual void set_message(M message) = 0;
    virtual void set_unit(ProgressUnit unit) = 0;
};

template <class M>
using ProgressHandle = std::shared_ptr<ProgressBar<M>>;
using CounterHandle = std::shared_ptr<ProgressCounter>;

// Reports to nobody.
template <class M>
class NoProgressBar final : public ProgressBar<M> {
  public:
    void set_message(M) override {}
    void set_length(std::uint64_t) override {}
    void inc(std::uint64_t) override {}
    void finish() override {}
    void set_unit(ProgressUnit) override {}
};

struct NoMessage {};

template <class M = NoMessage>
std::shared_ptr<ProgressBar<M>> no_progress_bar() {
    return std::make_shared<NoProgressBar<M>>();
}

}  // namespace shared::progress
