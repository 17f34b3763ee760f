/*
 * Moves a connection's bytes between a socket and its buffers. FdTransport waits in poll() on its
 * descriptor, while sendAll is a write loop that leaves the waiting to a callback, so a blocking
 * thread and a fiber can both use it. WriteBuffer copies small pieces, sends larger output in
 * gathered writes and keeps its first error for good. ReadBuffer holds the unread bytes at
 * [start_, end_) in a block that doubles on demand and goes back to the inline one in shrink().
 */
#include "server/io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace server {

namespace {
int64_t monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

ssize_t FdTransport::read(char* buf, size_t n) {
    while (true) {
        if (deadlineMs_ >= 0) {
            // Wait for bytes only until the deadline.
            int64_t left = deadlineMs_ - monotonicMs();
            pollfd p{fd_, POLLIN, 0};
            // The sign is tested first because a negative timeout would make poll() wait without
            // limit. Past the deadline the read fails even if bytes are waiting.
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
        }
        ssize_t r = ::read(fd_, buf, n);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        return -1;
    }
}

void FdTransport::interruptRead() {
    ::shutdown(fd_, SHUT_RD);
}

void FdTransport::setReadDeadline(int ms) {
    deadlineMs_ = monotonicMs() + ms;
}

bool FdTransport::yield() {
    pollfd p{fd_, POLLIN, 0};
    // POLLERR and POLLHUP are reported without being asked for. Nothing to report, or a poll()
    // that itself fails, counts as healthy.
    return ::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLERR | POLLHUP));
}

bool FdTransport::peerEnded() {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int FdTransport::writev(const iovec* iov, int count) {
    return sendAll(
        fd_, iov, count,
        [](void* fd) {
            pollfd p{*static_cast<int*>(fd), POLLOUT, 0};
            // An interrupted wait returns 0 too: sendAll then tries again and comes back here if
            // the socket is still full.
            return ::poll(&p, 1, -1) < 0 && errno != EINTR ? errno : 0;
        },
        &fd_);
}

void FdTransport::shutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

void FdTransport::sleepMs(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int sendAll(int fd, const iovec* iov, int count, int (*wait)(void*), void* ctx, bool more) {
    const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
    assert(count <= kMaxGather && "more pieces than one gathered write carries");
    if (count > kMaxGather) return EINVAL;
    iovec local[kMaxGather];
    // Partial sends are recorded by changing the entries, so the loop works on a copy and the
    // caller's array stays intact.
    std::memcpy(local, iov, sizeof(iovec) * count);
    iovec* v = local;
    while (count > 0 && v->iov_len == 0) ++v, --count;
    while (count > 0) {
        msghdr m{};
        m.msg_iov = v;
        m.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = ::sendmsg(fd, &m, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                if (int e = wait(ctx); e != 0) return e;
                continue;
            }
            return errno;
        }
        auto done = static_cast<size_t>(n);
        // Drops the entries sent in full. With entries of 10 and 20 bytes and 15 sent, the first
        // goes and the second is left 5 bytes further on with 15 to send.
        while (count > 0 && done >= v->iov_len) {
            done -= v->iov_len;
            ++v, --count;
        }
        if (count > 0) {
            v->iov_base = static_cast<char*>(v->iov_base) + done;
            v->iov_len -= done;
        }
    }
    return 0;
}

bool WriteBuffer::refusePieces([[maybe_unused]] int count) {
    assert(count <= kMaxPieces && "more pieces than one gathered write carries");
    error_ = EINVAL;
    return false;
}

// The entries point into buf_ although n_ is already 0, so nothing may be queued until the
// transport call returns. One entry for the buffer and seven pieces fill the eight places.
inline int WriteBuffer::gather(const std::string_view* pieces, int count, iovec (&iov)[kMaxGather]) {
    int k = 0;
    if (n_ > 0) iov[k++] = {buf_, n_};
    for (int i = 0; i < count; ++i)
        if (!pieces[i].empty()) iov[k++] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
    n_ = 0;
    return k;
}

bool WriteBuffer::write(const std::string_view* pieces, int count) {
    if (error_) return false;
    if (count > kMaxPieces) [[unlikely]]
        return refusePieces(count);
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += pieces[i].size();
    // With 4,000 bytes held, 96 more are still only copied; 97 send all 4,097 at once.
    if (n_ + total <= kSize) {
        for (int i = 0; i < count; ++i) {
            if (pieces[i].empty()) continue;  // its data pointer may be null
            std::memcpy(buf_ + n_, pieces[i].data(), pieces[i].size());
            n_ += pieces[i].size();
        }
        return true;
    }
    iovec iov[kMaxGather];
    const int k = gather(pieces, count, iov);
    held_ = true;
    error_ = t_.writevMore(iov, k);
    return error_ == 0;
}

bool WriteBuffer::flush(const std::string_view* pieces, int count) {
    if (error_) return false;
    if (count > kMaxPieces) [[unlikely]]
        return refusePieces(count);
    iovec iov[kMaxGather];
    const int k = gather(pieces, count, iov);
    bool held = held_;
    held_ = false;
    // A plain writev ends what was held back by itself; push() is needed only when there is
    // nothing left to send.
    if (k == 0) {
        if (held) t_.push();
        return true;
    }
    error_ = t_.writev(iov, k);
    return error_ == 0;
}

bool WriteBuffer::yield() {
    if (error_) return false;
    if (!t_.yield()) {
        error_ = ECONNRESET;
        return false;
    }
    return true;
}

void ReadBuffer::reserve(size_t n) {
    if (end_ + n <= cap_) return;
    size_t cap = cap_;
    while (cap < end_ + n) cap *= 2;
    std::unique_ptr<char[]> b(new char[cap]);
    // Consumed bytes are copied too, so offsets stay valid while pointers into the old block do
    // not. The copy comes before the assignment below, which frees an earlier grown block.
    std::memcpy(b.get(), buf_, end_);
    grown_ = std::move(b);
    buf_ = grown_.get();
    cap_ = cap;
}

ssize_t ReadBuffer::readMore(Transport& t, size_t n) {
    reserve(n);
    ssize_t r = t.read(buf_ + end_, n);
    if (r > 0) end_ += static_cast<size_t>(r);
    return r;
}

void ReadBuffer::compact() {
    if (start_ == 0) return;
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
}

void ReadBuffer::shrink() {
    // Unread bytes must fit one window, half of the inline block, which leaves at least another
    // window free for reading.
    if (!grown_ || end_ - start_ > kWindow) return;
    std::memcpy(inline_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    buf_ = inline_;
    grown_.reset();
    cap_ = 2 * kWindow;
}

}  // namespace server
