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
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <queue>
#include <thread>

#include "server/connection.h"
#include "server/io.h"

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

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

class Reactor;

// One connection: the record the reactor keeps for it as long as the socket is open, and the
// transport its code reads and writes through. While the connection works on a request a fiber
// runs it (`self`); between requests it is parked: no fiber, no stack, no buffers, only this
// record, registered with epoll, and `idle`, the little the next request needs.
struct Task final : Transport {
    enum class Wait : uint8_t { None, Read, Write, Timer, ReadOrTimer, Yield };

    Reactor* reactor = nullptr;
    boost::context::fiber self, caller;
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
    uint32_t timerSeq = 0;       ///< the timer the task waits for; older ones are stale
    uint32_t timersPending = 0;  ///< timers in the reactor's queue naming this task
    bool reaped = false;         ///< finished and past the reactor's list of the dead
    int64_t readDeadline = -1;   ///< monotonic ns after which reads fail instead of waiting

    void setPeer(const sockaddr_storage& a) {
        std::memcpy(&peer, &a, a.ss_family == AF_INET ? sizeof peer.v4 : sizeof peer.v6);
    }
    sockaddr_storage peerAddress() const {
        sockaddr_storage a{};
        std::memcpy(&a, &peer, sizeof peer);
        return a;
    }

    void park(Wait w) {
        wait = w;
        caller = std::move(caller).resume();
        wait = Wait::None;
    }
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
    int writev(const iovec* iov, int count) override { return send(iov, count, false); }
    int writevMore(const iovec* iov, int count) override { return send(iov, count, true); }
    void push() override {
        // Switching no-delay on (again) sends what is queued.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    int send(const iovec* iov, int count, bool more) {
        return sendAll(
            fd, iov, count,
            [](void* self) {
                auto* t = static_cast<Task*>(self);
                t->writable = false;
                t->armWrite();
                t->park(Wait::Write);
            },
            this, more);
    }
    void shutdownWrite() override { ::shutdown(fd, SHUT_WR); }
    // Any thread: the shutdown wakes the fiber through epoll; its reads then see the end.
    void interruptRead() override { ::shutdown(fd, SHUT_RD); }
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
    void armWrite();
};

class Reactor {
  public:
    Reactor(const Router& router, int cpu)
        : router_(router), ep_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        spare_.reserve(kWarmStacks);  // never grows past it: parking a fiber allocates nothing
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
        thread_ = std::thread([this] { run(); });
        if (cpu >= 0) {
            // Connections never move between reactors, so a reactor gains nothing by moving
            // between CPUs, and two reactors the scheduler puts on one CPU hold up each other's
            // connections by a time slice.
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            pthread_setaffinity_np(thread_.native_handle(), sizeof one, &one);
        }
        thread_.detach();
    }

    void post(int fd, const sockaddr_storage& peer) {
        bool signal = false;
        {
            std::lock_guard lock(mu_);
            incoming_.push_back({fd, peer});
            signal = !signalled_;
            signalled_ = true;
        }
        if (signal) {
            uint64_t one = 1;
            ssize_t r = ::write(wake_, &one, sizeof one);
            (void)r;
        }
    }

    void watchWrites(Task* t) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = t;
        epoll_ctl(ep_, EPOLL_CTL_MOD, t->fd, &ev);
    }

    // A timer that resumes `t` at `at` if it still waits for it then.
    void addTimer(int64_t at, Task* t) {
        ++t->timersPending;
        timers_.push({at, t, ++t->timerSeq});
    }
    // Requeues `t` behind the work already ready; it runs after the next poll of the sockets.
    void addReady(Task* t) { ready_.push_back(t); }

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
        mprotect(p, kGuard, PROT_NONE);
        return p;
    }
    void giveStack(void* p) {
        if (warm_.size() < kWarmStacks) {
            warm_.push_back(p);
        } else if (cold_.size() < kColdStacks) {
            madvise(static_cast<char*>(p) + kGuard, kStackSize - kGuard, MADV_DONTNEED);
            cold_.push_back(p);
        } else {
            munmap(p, kStackSize);
        }
    }

  private:
    struct Incoming {
        int fd;
        sockaddr_storage peer;
    };
    struct Timer {
        int64_t at;
        Task* task;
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
        auto* t = new (std::nothrow) Task;
        if (!t) {
            ::close(in.fd);
            return;
        }
        t->reactor = this;
        t->fd = in.fd;
        t->setPeer(in.peer);
        // Writability is watched only once a write has blocked: most responses fit the socket
        // buffer, and an edge per acknowledgement would wake the loop for nothing.
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = t;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, in.fd, &ev) != 0) {
            ::close(in.fd);
            delete t;
        }
    }

    // Gives a parked connection a fiber (a stack and fresh buffers) and runs it: a fiber that
    // finished serving another connection, or a new one.
    void activate(Task* t) {
        t->parked = false;
        t->readable = true;
        handoff_ = t;
        if (!spare_.empty()) {
            t->self = std::move(spare_.back());
            spare_.pop_back();
        } else {
            try {
                t->self = boost::context::fiber(
                    std::allocator_arg, PooledStack{this},
                    [this](boost::context::fiber&& caller) { return work(std::move(caller)); });
            } catch (const std::bad_alloc&) {
                // No memory for the connection's stack: drop the connection, keep serving.
                finish(t);
                return;
            }
        }
        resume(t);
    }

    // A fiber's life: serve the connection handed to it until the connection parks or closes,
    // then, while few fibers are spare, wait to be handed the next one (its stack stays in use
    // and in the cache) instead of ending and being made again for the next request.
    boost::context::fiber work(boost::context::fiber&& caller) {
        while (true) {
            Task* t = handoff_;
            t->caller = std::move(caller);
            try {
                Connection c(*t, router_, t->peerAddress(), t->idle);
                if (c.serve() == Connection::Outcome::Idle) {
                    t->idle = c.idleState();
                    t->parked = true;
                }
            } catch (const boost::context::detail::forced_unwind&) {
                throw;
            } catch (...) {
                // Out of memory while serving: end only this connection.
            }
            if (spare_.size() + warm_.size() >= kWarmStacks) return std::move(t->caller);
            released_ = true;
            caller = std::move(t->caller).resume();
        }
    }

    void resume(Task* t) {
        t->self = std::move(t->self).resume();
        if (released_) {
            // The fiber is done with this connection and waits for the next one.
            released_ = false;
            spare_.push_back(std::move(t->self));
        }
        if (!t->self && !t->parked) finish(t);
    }

    void finish(Task* t) {
        ::close(t->fd);
        t->fd = -1;
        dead_.push_back(t);
    }

    void run() {
        epoll_event events[256];
        while (true) {
            int timeout = -1;
            if (!ready_.empty()) {
                timeout = 0;  // yielded fibers wait only for this poll
            } else if (!timers_.empty()) {
                int64_t left = timers_.top().at - nowNs();
                timeout = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
            }
            int n = epoll_wait(ep_, events, 256, timeout);
            for (int i = 0; i < n; ++i) {
                auto* t = static_cast<Task*>(events[i].data.ptr);
                // With many connections their records are out of the cache: fetch the next one's
                // while this one is served.
                if (i + 1 < n && events[i + 1].data.ptr) {
                    __builtin_prefetch(events[i + 1].data.ptr);
                    __builtin_prefetch(static_cast<char*>(events[i + 1].data.ptr) + 64);
                }
                if (!t) {
                    drainIncoming();
                    continue;
                }
                if (t->fd < 0) continue;  // finished earlier in this batch
                uint32_t e = events[i].events;
                if (e & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) t->hangup = true;
                if (e & (EPOLLHUP | EPOLLERR)) t->broken = true;
                if (t->parked) {
                    if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) activate(t);
                    continue;
                }
                if (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) t->readable = true;
                if (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) t->writable = true;
                if (((t->wait == Task::Wait::Read || t->wait == Task::Wait::ReadOrTimer) && t->readable) ||
                    (t->wait == Task::Wait::Write && t->writable))
                    resume(t);
            }
            // The clock is read only when a timer is due to be checked.
            int64_t now = timers_.empty() ? 0 : nowNs();
            while (!timers_.empty() && timers_.top().at <= now) {
                Timer tm = timers_.top();
                timers_.pop();
                Task* t = tm.task;
                --t->timersPending;
                if (t->fd < 0) {
                    // Finished while this timer waited: the last timer frees the record, once
                    // the list of the dead no longer holds it.
                    if (t->timersPending == 0 && t->reaped) delete t;
                    continue;
                }
                if (tm.seq == t->timerSeq &&
                    (t->wait == Task::Wait::Timer || t->wait == Task::Wait::ReadOrTimer))
                    resume(t);
            }
            // Fibers that yielded before this poll run now, in order; those that yield again
            // wait for the next poll.
            batchReady_.swap(ready_);
            for (Task* t : batchReady_)
                if (t->fd >= 0 && t->wait == Task::Wait::Yield) resume(t);
            batchReady_.clear();
            for (Task* t : dead_) {
                t->reaped = true;
                if (t->timersPending == 0) delete t;  // else the last of its timers frees it
            }
            dead_.clear();
        }
    }

    void drainIncoming() {
        uint64_t v = 0;
        ssize_t r = ::read(wake_, &v, sizeof v);
        (void)r;
        {
            std::lock_guard lock(mu_);
            batch_.swap(incoming_);
            signalled_ = false;
        }
        for (const Incoming& in : batch_) start(in);
        batch_.clear();
    }

    const Router& router_;
    int ep_ = -1, wake_ = -1;
    std::mutex mu_;
    std::vector<Incoming> incoming_;  // guarded by mu_
    bool signalled_ = false;          // guarded by mu_
    std::vector<Incoming> batch_;
    std::vector<void*> warm_, cold_;            ///< free stacks: with their pages, and given back
    std::vector<boost::context::fiber> spare_;  ///< fibers waiting for a connection to serve
    Task* handoff_ = nullptr;                   ///< the connection a fiber is resumed to serve
    bool released_ = false;                     ///< the fiber that just returned waits in spare_
    std::vector<Task*> dead_;
    std::vector<Task*> ready_, batchReady_;  ///< fibers that yielded, in order
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::thread thread_;
};

void Task::armWrite() {
    if (writeArmed) return;
    writeArmed = true;
    reactor->watchWrites(this);
}

void Task::sleepMs(int ms) {
    reactor->addTimer(nowNs() + static_cast<int64_t>(ms) * 1000000, this);
    park(Wait::Timer);
}

// Waits until the socket is readable or the read deadline passes: false at the deadline.
bool Task::waitReadUntil() {
    if (nowNs() >= readDeadline) return false;
    reactor->addTimer(readDeadline, this);
    park(Wait::ReadOrTimer);
    return readable || nowNs() < readDeadline;
}

bool Task::yield() {
    if (broken) return false;
    reactor->addReady(this);
    park(Wait::Yield);
    return !broken;
}

ReactorPool::ReactorPool(std::span<const int> cpus, const Router& router) {
    for (int cpu : cpus) reactors_.push_back(std::make_unique<Reactor>(router, cpu));
    if (reactors_.empty()) reactors_.push_back(std::make_unique<Reactor>(router, -1));
}

ReactorPool::~ReactorPool() = default;

void ReactorPool::post(int fd, const sockaddr_storage& peer) {
    reactors_[next_]->post(fd, peer);
    next_ = (next_ + 1) % reactors_.size();
}

}  // namespace server
