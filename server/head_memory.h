#pragma once
// The process-wide bound on the memory held by unfinished request heads. A connection whose head
// outgrows its read buffer's inline block holds the grown block until the head is complete; all
// such blocks together stay under a cap. When a growth passes the cap, the connection holding
// the largest unfinished head is told to stop: its transport's reads are interrupted and the
// connection answers "head too large" and closes, whichever reactor runs it. Thread-safe.

#include <atomic>
#include <cstddef>

#include "server/io.h"

namespace server {

/// The cap on the bytes of unfinished heads: a quarter of the process's data limit when one is
/// set, else an eighth of physical memory. Computed once.
size_t headMemoryCap();

/// One connection's claim while it reads a head; registered while it holds grown memory. Not
/// movable: the registry points at it.
class HeadHold {
  public:
    explicit HeadHold(Transport& t) : t_(t) {}
    HeadHold(const HeadHold&) = delete;
    HeadHold& operator=(const HeadHold&) = delete;
    ~HeadHold() { update(0); }

    /// Sets the bytes this head holds now (0 ends the claim). May pick a connection to stop,
    /// this one included.
    void update(size_t bytes) {
        if (bytes != bytes_) change(bytes);
    }
    /// Whether this head was picked to stop.
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    /// The bytes of all unfinished heads of the process (for tests and figures).
    static size_t total();
    /// Replaces the cap (tests).
    static void setCapForTesting(size_t cap);

  private:
    friend struct HeadRegistry;
    void change(size_t bytes);

    Transport& t_;
    size_t bytes_ = 0;
    std::atomic<bool> stopped_{false};
    HeadHold* prev_ = nullptr;  // the registry's list, under its lock
    HeadHold* next_ = nullptr;
};

}  // namespace server
