#include "server/head_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <mutex>

namespace server {

size_t headMemoryCap() {
    static const size_t cap = [] {
        rlimit r{};
        if (getrlimit(RLIMIT_DATA, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
            return static_cast<size_t>(r.rlim_cur / 4);
        long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page <= 0) return size_t{1} << 30;
        return static_cast<size_t>(pages) * static_cast<size_t>(page) / 8;
    }();
    return cap;
}

struct HeadRegistry {
    std::mutex mu;
    HeadHold* first = nullptr;
    size_t total = 0;    ///< bytes of every registered head
    size_t stopped = 0;  ///< of which heads told to stop (about to be given back)
    size_t cap = 0;      ///< 0: headMemoryCap()

    static HeadRegistry& get() {
        static HeadRegistry r;
        return r;
    }

    void link(HeadHold* h) {
        h->prev_ = nullptr;
        h->next_ = first;
        if (first) first->prev_ = h;
        first = h;
    }
    void unlink(HeadHold* h) {
        if (h->prev_)
            h->prev_->next_ = h->next_;
        else
            first = h->next_;
        if (h->next_) h->next_->prev_ = h->prev_;
        h->prev_ = h->next_ = nullptr;
    }

    // Stops the largest heads until what is not yet stopped fits the cap.
    void enforce() {
        size_t limit = cap ? cap : headMemoryCap();
        while (total - stopped > limit) {
            HeadHold* largest = nullptr;
            for (HeadHold* h = first; h; h = h->next_)
                if (!h->stopped_.load(std::memory_order_relaxed) && (!largest || h->bytes_ > largest->bytes_))
                    largest = h;
            if (!largest) return;
            largest->stopped_.store(true, std::memory_order_release);
            stopped += largest->bytes_;
            // Wakes its reader wherever it waits; the hold is registered, so the transport and
            // its socket are still open.
            largest->t_.interruptRead();
        }
    }
};

void HeadHold::change(size_t bytes) {
    HeadRegistry& r = HeadRegistry::get();
    std::lock_guard lock(r.mu);
    const bool stopped = stopped_.load(std::memory_order_relaxed);
    if (bytes_ == 0) r.link(this);
    r.total += bytes;
    r.total -= bytes_;
    if (stopped) {
        r.stopped += bytes;
        r.stopped -= bytes_;
    }
    bytes_ = bytes;
    if (bytes_ == 0) {
        r.unlink(this);
        return;
    }
    if (!stopped) r.enforce();
}

size_t HeadHold::total() {
    HeadRegistry& r = HeadRegistry::get();
    std::lock_guard lock(r.mu);
    return r.total;
}

void HeadHold::setCapForTesting(size_t cap) {
    HeadRegistry& r = HeadRegistry::get();
    std::lock_guard lock(r.mu);
    r.cap = cap;
}

}  // namespace server
