#include "server/reactor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/fiber.hpp>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <queue>
#include <string>
#include <system_error>
#include <thread>

#include "server/connection.h"
#include "server/errno_text.h"
#include "server/io.h"
#include "server/log.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace server {
namespace {

// Fiber stacks: mapped, never touched until used, with a guard page below. A stack serves one
// connection while it works on a request; a connection waiting for its next request has none.
// Free stacks wait in a pool: the first few keep their pages (the next request reuses them
// while they are still in the cache), the rest give their memory back to the system.
constexpr size_t kStackSize = size_t{256} * 1024;
constexpr size_t kGuard = 4096;
constexpr size_t kWarmStacks = 4;
constexpr size_t kColdStacks = 256;
// Socket events taken from the kernel per poll.
constexpr int kEventsPerPoll = 256;

// ThreadSanitizer is told of every switch between the reactor and a fiber, so that it keeps each
// fiber's calls apart (its reports then show the stack of the fiber that ran) and orders what one
// fiber did before a switch before what the next one does. In other builds this costs nothing.
#if defined(__SANITIZE_THREAD__)
class SanitizerFiber {
  public:
    SanitizerFiber() = default;
    static SanitizerFiber current() { return SanitizerFiber(__tsan_get_current_fiber()); }
    static SanitizerFiber make() { return SanitizerFiber(__tsan_create_fiber(0)); }
    /// Call right before switching to the fiber this stands for.
    void enter() const { __tsan_switch_to_fiber(fiber_, 0); }
    /// Call once the fiber has ended, from another one.
    void destroy() {
        if (fiber_) __tsan_destroy_fiber(fiber_);
        fiber_ = nullptr;
    }

  private:
    explicit SanitizerFiber(void* f) : fiber_(f) {}
    void* fiber_ = nullptr;
};
#else
class SanitizerFiber {
  public:
    static SanitizerFiber current() { return {}; }
    static SanitizerFiber make() { return {}; }
    void enter() const {}
    void destroy() {}
};
#endif

// A fiber, and what the sanitizer knows of it; they move together.
struct Fiber {
    boost::context::fiber context;
    SanitizerFiber sanitizer;
};

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);  // cannot fail: the clock exists and `ts` is writable
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// "reactor: " the call, ": " and the system's reason for the failure in errno.
std::string failureOf(const char* call) {
    return std::string("reactor: ") + call + ": " + errnoText(errno);
}

// Ends the process when a reactor can no longer wait for its sockets: the failure in one line,
// status 1, as when the listening socket fails. Left running, the loop would spin or hang.
[[noreturn]] void cannotServe(const char* call) {
    writeStderr(failureOf(call) + "\n");
    _exit(1);
}

}  // namespace

class Reactor;

// One connection: the record the reactor keeps for it as long as the socket is open, and the
// transport its code reads and writes through. While the connection works on a request a fiber
// runs it (`self`); between requests it is parked: no fiber, no stack, no buffers, only this
// record, registered with epoll, and `idle`, the little the next request needs.
struct ConnectionRecord final : Transport {
    enum class Wait : uint8_t { None, Read, Write, Timer, ReadOrTimer, Yield, Woken };

    Reactor* reactor = nullptr;
    Fiber self;                    ///< the fiber serving the connection, while it has one
    boost::context::fiber caller;  ///< the reactor, while the fiber runs
    int fd = -1;
    union {
        sockaddr any;
        sockaddr_in v4;
        sockaddr_in6 v6;
    } peer{};
    bool readable = true;  ///< no read has found the socket drained since epoll last reported it
    bool writable = true;
    bool writeArmed = false;  ///< epoll also reports writability (only after a write blocked)
    bool parked = true;       ///< between requests, without a fiber
    bool hangup = false;      ///< epoll reported the peer's end of stream or an error
    bool broken = false;      ///< epoll reported an error or a reset (not only the end of stream)
    IdleState idle;
    Wait wait = Wait::None;
    uint32_t timerSeq = 0;       ///< the timer the connection waits for; older ones are stale
    uint32_t timersPending = 0;  ///< timers in the reactor's queue naming this record
    bool reaped = false;         ///< finished and past the reactor's list of the dead
    bool wakePending = false;    ///< woken from another thread and not yet parked for it
    int64_t readDeadline = -1;   ///< monotonic ns after which reads fail instead of waiting

    void setPeer(const sockaddr_storage& a) {
        std::memcpy(&peer, &a, a.ss_family == AF_INET ? sizeof peer.v4 : sizeof peer.v6);
    }
    sockaddr_storage peerAddress() const {
        sockaddr_storage a{};
        std::memcpy(&a, &peer, sizeof peer);
        return a;
    }

    // Suspends the fiber until the reactor resumes it for `w`.
    void park(Wait w);
    ssize_t read(char* buf, size_t n) override {
        while (true) {
            ssize_t r = ::read(fd, buf, n);
            if (r >= 0) {
                // A short read emptied the socket: whatever arrives later is reported by epoll.
                if (static_cast<size_t>(r) < n) readable = false;
                return r;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return -1;
            readable = false;
            if (readDeadline < 0) {
                park(Wait::Read);
            } else if (!waitReadUntil()) {
                errno = ETIMEDOUT;
                return -1;
            }
        }
    }
    bool waitReadUntil();
    void setReadDeadline(int ms) override { readDeadline = nowNs() + static_cast<int64_t>(ms) * 1000000; }
    bool yield() override;
    bool peerEnded() override { return hangup; }
    bool sharesThread() const override { return true; }
    void parkUntilWoken() override;
    void wakeFromAnyThread() override;
    int writev(const iovec* iov, int count) override { return send(iov, count, false); }
    int writevMore(const iovec* iov, int count) override { return send(iov, count, true); }
    void push() override {
        // Switching no-delay on (again) sends what is queued.
        int one = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) breakOff();
    }
    int send(const iovec* iov, int count, bool more) {
        return sendAll(
            fd, iov, count,
            [](void* self) {
                auto* rec = static_cast<ConnectionRecord*>(self);
                rec->writable = false;
                if (!rec->armWrite()) return errno;
                rec->park(Wait::Write);
                return 0;
            },
            this, more);
    }
    void shutdownWrite() override {
        // It fails only for a connection that is gone already (reset): the reads that follow
        // end at once, as after a reset.
        if (::shutdown(fd, SHUT_WR) != 0) breakOff();
    }
    // Any thread: the shutdown wakes the fiber through epoll; its reads then see the end. It
    // fails only where the connection is gone already, and then the reads fail by themselves.
    // (Nothing of the record may be touched from here.)
    void interruptRead() override { (void)::shutdown(fd, SHUT_RD); }
    void sleepMs(int ms) override;
    bool parkWhenIdle() override {
        // After the peer's end of stream no further report comes: read on to see it.
        if (hangup) return false;
        if (readable) {
            // Not known to be drained: park only when nothing is waiting.
            char c = 0;
            ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (r >= 0 || errno != EAGAIN) return false;
            readable = false;
        }
        return true;
    }
    // Makes epoll report writability too: false, with errno set, when it cannot.
    bool armWrite();
    // Ends the connection after a system call on its socket failed where no error can be handed
    // back: the peer's end and a reset are as good as reported, so reads end, yields fail and
    // writes fail on the shut socket.
    void breakOff() {
        hangup = broken = true;
        readable = true;
        (void)::shutdown(fd, SHUT_RDWR);  // may fail on a socket that is gone: nothing else to do
    }
};

// A reactor is made in two steps, so that a failure can be reported before any thread runs:
// open() takes its descriptors, then startThread() starts the loop, which runs for the process.
class Reactor {
  public:
    explicit Reactor(const Router& router) : router_(router) {
        spare_.reserve(kWarmStacks);  // never grows past it: parking a fiber allocates nothing
    }
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;
    /// REQUIRES: the thread was never started (start-up failed before it).
    ~Reactor() {
        for (int fd : {ep_, wake_})
            if (fd >= 0) ::close(fd);
    }

    /// Opens the event poll and the descriptor other threads wake the loop through: empty, or
    /// the failure.
    std::string open() {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) return failureOf("epoll_create1");
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) return failureOf("eventfd");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) return failureOf("epoll_ctl");
        return {};
    }

    /// Starts the loop on a thread of its own, kept on `cpu` unless it is negative: empty, or the
    /// failure. REQUIRES: open() succeeded.
    std::string startThread(int cpu) {
        std::thread thread;
        try {
            thread = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            errno = e.code().value();
            return failureOf("pthread_create");
        }
        if (cpu >= 0) {
            // Connections never move between reactors, so a reactor gains nothing by moving
            // between CPUs, and two reactors the scheduler puts on one CPU hold up each other's
            // connections by a time slice. Where the system refuses (the CPU left the process's
            // set meanwhile) the reactor runs wherever it is placed, which serves as well.
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            (void)pthread_setaffinity_np(thread.native_handle(), sizeof one, &one);
        }
        thread.detach();  // the loop runs for the process
        return {};
    }

    void post(int fd, const sockaddr_storage& peer) {
        std::unique_lock lock(mu_);
        incoming_.push_back({fd, peer});
        signal(lock);
    }

    // Any thread: resumes `rec`, parked for a wake-up, on the reactor's thread. The record is
    // not touched here, so it may be gone once this returns.
    void wakeRemote(ConnectionRecord* rec) {
        std::unique_lock lock(mu_);
        woken_.push_back(rec);
        signal(lock);
    }

    // False, with errno set, when epoll cannot watch the socket's writability too.
    bool watchWrites(ConnectionRecord* rec) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = rec;
        return epoll_ctl(ep_, EPOLL_CTL_MOD, rec->fd, &ev) == 0;
    }

    // A timer that resumes `rec` at `at` if it still waits for it then.
    void addTimer(int64_t at, ConnectionRecord* rec) {
        ++rec->timersPending;
        timers_.push({at, rec, ++rec->timerSeq});
    }
    // Requeues `rec` behind the work already ready; it runs after the next poll of the sockets.
    void addReady(ConnectionRecord* rec) { ready_.push_back(rec); }
    // Tells the sanitizer that the running fiber switches back to the reactor.
    void toReactor() const { reactorFiber_.enter(); }

    // The stack pool (reactor thread only).
    void* takeStack() {
        for (std::vector<void*>* pool : {&warm_, &cold_}) {
            if (!pool->empty()) {
                void* s = pool->back();
                pool->pop_back();
                return s;
            }
        }
        void* p = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        if (mprotect(p, kGuard, PROT_NONE) != 0) {
            // A stack without its guard page would let an overflow run into other memory.
            unmap(p);
            throw std::bad_alloc();
        }
        return p;
    }
    void giveStack(void* p) {
        if (warm_.size() < kWarmStacks) {
            warm_.push_back(p);
        } else if (cold_.size() < kColdStacks &&
                   madvise(static_cast<char*>(p) + kGuard, kStackSize - kGuard, MADV_DONTNEED) == 0) {
            cold_.push_back(p);
        } else {
            unmap(p);  // also where the pages could not be given back while kept
        }
    }

  private:
    static void unmap(void* stack) {
        // Fails only for an address that is not a mapping of ours.
        [[maybe_unused]] const int r = munmap(stack, kStackSize);
        assert(r == 0 && "a fiber stack is unmapped once");
    }

    // Wakes the loop for what was just queued under `lock`, which this releases.
    void signal(std::unique_lock<std::mutex>& lock) {
        const bool first = !signalled_;
        signalled_ = true;
        lock.unlock();
        if (first) {
            uint64_t one = 1;
            // EAGAIN: the counter is full, so a wake-up is pending already.
            if (::write(wake_, &one, sizeof one) < 0 && errno != EAGAIN) cannotServe("eventfd write");
        }
    }

    struct Incoming {
        int fd;
        sockaddr_storage peer;
    };
    struct Timer {
        int64_t at;
        ConnectionRecord* rec;
        uint32_t seq;
        bool operator>(const Timer& o) const { return at > o.at; }
    };
    struct PooledStack {
        Reactor* r;
        boost::context::stack_context allocate() {
            boost::context::stack_context sc;
            sc.size = kStackSize;
            sc.sp = static_cast<char*>(r->takeStack()) + kStackSize;
            return sc;
        }
        void deallocate(boost::context::stack_context& sc) noexcept {
            r->giveStack(static_cast<char*>(sc.sp) - kStackSize);
        }
    };

    // Registers a new connection, parked until its first bytes arrive.
    void start(const Incoming& in) {
        epoll_event ev{};
        auto* rec = new (std::nothrow) ConnectionRecord;
        if (!rec) {
            ::close(in.fd);
            return;
        }
        rec->reactor = this;
        rec->fd = in.fd;
        rec->setPeer(in.peer);
        // Writability is watched only once a write has blocked: most responses fit the socket
        // buffer, and an edge per acknowledgement would wake the loop for nothing.
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = rec;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, in.fd, &ev) != 0) {
            ::close(in.fd);
            delete rec;
        }
    }

    // Gives a parked connection a fiber (a stack and fresh buffers) and runs it: a fiber that
    // finished serving another connection, or a new one.
    void activate(ConnectionRecord* rec) {
        rec->parked = false;
        rec->readable = true;
        handoff_ = rec;
        if (!spare_.empty()) {
            rec->self = std::move(spare_.back());
            spare_.pop_back();
        } else {
            try {
                rec->self.context = boost::context::fiber(
                    std::allocator_arg, PooledStack{this},
                    [this](boost::context::fiber&& caller) { return work(std::move(caller)); });
                rec->self.sanitizer = SanitizerFiber::make();
            } catch (const std::bad_alloc&) {
                // No memory for the connection's stack: drop the connection, keep serving.
                finish(rec);
                return;
            }
        }
        resume(rec);
    }

    // A fiber's life: serve the connection handed to it until the connection parks or closes,
    // then, while few fibers are spare, wait to be handed the next one (its stack stays in use
    // and in the cache) instead of ending and being made again for the next request.
    boost::context::fiber work(boost::context::fiber&& caller) {
        while (true) {
            ConnectionRecord* rec = handoff_;
            rec->caller = std::move(caller);
            try {
                Connection c(*rec, router_, rec->peerAddress(), rec->idle);
                if (c.serve() == Connection::Outcome::Idle) {
                    rec->idle = c.idleState();
                    rec->parked = true;
                }
            } catch (const boost::context::detail::forced_unwind&) {
                throw;
            } catch (...) {
                // Out of memory while serving: end only this connection.
            }
            toReactor();
            if (spare_.size() + warm_.size() >= kWarmStacks) return std::move(rec->caller);
            released_ = true;
            caller = std::move(rec->caller).resume();
        }
    }

    // Runs the connection's fiber until it parks, is released or ends.
    void resume(ConnectionRecord* rec) {
        rec->self.sanitizer.enter();
        rec->self.context = std::move(rec->self.context).resume();
        if (released_) {
            // The fiber is done with this connection and waits for the next one.
            released_ = false;
            spare_.push_back(std::move(rec->self));
            rec->self = {};
        } else if (!rec->self.context) {
            rec->self.sanitizer.destroy();  // the fiber ended
        }
        if (!rec->parked && !rec->self.context) finish(rec);
    }

    void finish(ConnectionRecord* rec) {
        (void)::close(rec->fd);  // the descriptor is released even where close reports an error
        rec->fd = -1;
        dead_.push_back(rec);
    }

    // The loop: wait for the sockets (or the first timer), then serve what is due, in this order.
    void run() {
        reactorFiber_ = SanitizerFiber::current();
        epoll_event events[kEventsPerPoll];
        while (true) {
            dispatch(events, poll(events));
            fireTimers();
            runYielded();
            reap();
        }
    }

    // Waits for socket events: at once when fibers yielded, until the first timer is due when
    // one waits, else until an event comes. The count of events (0 when a signal cut the wait).
    int poll(epoll_event (&events)[kEventsPerPoll]) {
        int timeout = -1;
        if (!ready_.empty()) {
            timeout = 0;  // yielded fibers wait only for this poll
        } else if (!timers_.empty()) {
            int64_t left = timers_.top().at - nowNs();
            timeout = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
        }
        const int n = epoll_wait(ep_, events, kEventsPerPoll, timeout);
        if (n < 0) {
            if (errno != EINTR) cannotServe("epoll_wait");
            return 0;
        }
        return n;
    }

    // Hands each event to its connection: a parked one gets a fiber, a waiting one resumes when
    // what it waits for came; the wake-up descriptor brings new and woken connections.
    void dispatch(const epoll_event* events, int n) {
        for (int i = 0; i < n; ++i) {
            auto* rec = static_cast<ConnectionRecord*>(events[i].data.ptr);
            // With many connections their records are out of the cache: fetch the next one's
            // while this one is served.
            if (i + 1 < n && events[i + 1].data.ptr) {
                __builtin_prefetch(events[i + 1].data.ptr);
                __builtin_prefetch(static_cast<char*>(events[i + 1].data.ptr) + 64);
            }
            if (!rec) {
                drainIncoming();
                continue;
            }
            if (rec->fd < 0) continue;  // finished earlier in this batch
            uint32_t e = events[i].events;
            if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) rec->hangup = true;
            if (e & (EPOLLHUP | EPOLLERR)) rec->broken = true;
            if (rec->parked) {
                if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) activate(rec);
                continue;
            }
            if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) rec->readable = true;
            if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) rec->writable = true;
            if (((rec->wait == ConnectionRecord::Wait::Read ||
                  rec->wait == ConnectionRecord::Wait::ReadOrTimer) &&
                 rec->readable) ||
                (rec->wait == ConnectionRecord::Wait::Write && rec->writable))
                resume(rec);
        }
    }

    // Resumes the connections whose timers are due and still current; frees a finished record
    // with its last timer.
    void fireTimers() {
        // The clock is read only when a timer is due to be checked.
        int64_t now = timers_.empty() ? 0 : nowNs();
        while (!timers_.empty() && timers_.top().at <= now) {
            Timer tm = timers_.top();
            timers_.pop();
            ConnectionRecord* rec = tm.rec;
            --rec->timersPending;
            if (rec->fd < 0) {
                // Finished while this timer waited: the last timer frees the record, once
                // the list of the dead no longer holds it.
                if (rec->timersPending == 0 && rec->reaped) delete rec;
                continue;
            }
            if (tm.seq == rec->timerSeq && (rec->wait == ConnectionRecord::Wait::Timer ||
                                            rec->wait == ConnectionRecord::Wait::ReadOrTimer))
                resume(rec);
        }
    }

    // Fibers that yielded before this poll run now, in order; those that yield again wait for
    // the next poll.
    void runYielded() {
        batchReady_.swap(ready_);
        for (ConnectionRecord* rec : batchReady_)
            if (rec->fd >= 0 && rec->wait == ConnectionRecord::Wait::Yield) resume(rec);
        batchReady_.clear();
    }

    // Frees the records of the connections that finished in this round, except those a timer
    // still names (the last of their timers frees them).
    void reap() {
        for (ConnectionRecord* rec : dead_) {
            rec->reaped = true;
            if (rec->timersPending == 0) delete rec;
        }
        dead_.clear();
    }

    void drainIncoming() {
        uint64_t v = 0;
        // EAGAIN: another wake-up took the count first. Any other failure would leave the
        // descriptor readable and the loop spinning.
        if (::read(wake_, &v, sizeof v) < 0 && errno != EAGAIN) cannotServe("eventfd read");
        {
            std::lock_guard lock(mu_);
            batch_.swap(incoming_);
            wokenBatch_.swap(woken_);
            signalled_ = false;
        }
        for (const Incoming& in : batch_) start(in);
        batch_.clear();
        // A fiber parks before its reactor thread can get here, so each one woken waits now.
        for (ConnectionRecord* rec : wokenBatch_) {
            rec->wakePending = true;
            if (rec->wait == ConnectionRecord::Wait::Woken) resume(rec);
        }
        wokenBatch_.clear();
    }

    const Router& router_;
    int ep_ = -1, wake_ = -1;
    std::mutex mu_;
    std::vector<Incoming> incoming_;        // guarded by mu_
    std::vector<ConnectionRecord*> woken_;  // guarded by mu_: parked fibers woken from elsewhere
    bool signalled_ = false;                // guarded by mu_
    std::vector<Incoming> batch_;
    std::vector<ConnectionRecord*> wokenBatch_;
    std::vector<void*> warm_, cold_;       ///< free stacks: with their pages, and given back
    std::vector<Fiber> spare_;             ///< fibers waiting for a connection to serve
    SanitizerFiber reactorFiber_;          ///< the reactor thread's own, for the sanitizer
    ConnectionRecord* handoff_ = nullptr;  ///< the connection a fiber is resumed to serve
    bool released_ = false;                ///< the fiber that just returned waits in spare_
    std::vector<ConnectionRecord*> dead_;
    std::vector<ConnectionRecord*> ready_, batchReady_;  ///< fibers that yielded, in order
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
};

void ConnectionRecord::park(Wait w) {
    wait = w;
    reactor->toReactor();
    caller = std::move(caller).resume();
    wait = Wait::None;
}

bool ConnectionRecord::armWrite() {
    if (writeArmed) return true;
    if (!reactor->watchWrites(this)) return false;
    writeArmed = true;
    return true;
}

void ConnectionRecord::sleepMs(int ms) {
    reactor->addTimer(nowNs() + static_cast<int64_t>(ms) * 1000000, this);
    park(Wait::Timer);
}

// Waits until the socket is readable or the read deadline passes: false at the deadline.
bool ConnectionRecord::waitReadUntil() {
    if (nowNs() >= readDeadline) return false;
    reactor->addTimer(readDeadline, this);
    park(Wait::ReadOrTimer);
    return readable || nowNs() < readDeadline;
}

void ConnectionRecord::parkUntilWoken() {
    if (!wakePending) park(Wait::Woken);
    wakePending = false;
}

void ConnectionRecord::wakeFromAnyThread() {
    reactor->wakeRemote(this);
}

bool ConnectionRecord::yield() {
    if (broken) return false;
    reactor->addReady(this);
    park(Wait::Yield);
    return !broken;
}

ReactorPool::ReactorPool(std::vector<std::unique_ptr<Reactor>> reactors) : reactors_(std::move(reactors)) {}

ReactorPool* ReactorPool::start(std::span<const int> cpus, const Router& router, std::string& error) {
    const int unplaced = -1;
    if (cpus.empty()) cpus = {&unplaced, 1};
    // Every descriptor first: a failure there leaves no thread running and nothing open.
    std::vector<std::unique_ptr<Reactor>> reactors;
    for (size_t i = 0; i < cpus.size(); ++i) {
        reactors.push_back(std::make_unique<Reactor>(router));
        if (error = reactors.back()->open(); !error.empty()) return nullptr;
    }
    for (size_t i = 0; i < cpus.size(); ++i) {
        if (error = reactors[i]->startThread(cpus[i]); !error.empty()) {
            // The reactors already running serve no connection and run until the process ends.
            for (size_t j = 0; j < i; ++j) (void)reactors[j].release();
            return nullptr;
        }
    }
    return new ReactorPool(std::move(reactors));
}

void ReactorPool::post(int fd, const sockaddr_storage& peer) {
    reactors_[next_]->post(fd, peer);
    next_ = (next_ + 1) % reactors_.size();
}

}  // namespace server
