#pragma once
// The connection's byte plumbing: the transport under it (a socket read and written in blocking
// style), the 4,096-byte write buffer and the read buffer. One of each per connection; none is
// thread-safe.

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace server {

/// A stream socket as a connection task sees it: every call may wait, none has a time limit.
class Transport {
  public:
    virtual ~Transport() = default;
    /// Reads up to `n` bytes, waiting until some arrive: the count, 0 at the end of the stream,
    /// or -1 when the read fails.
    virtual ssize_t read(char* buf, size_t n) = 0;
    /// Writes all the bytes of `iov`, waiting as needed. Returns 0 or the error number.
    virtual int writev(const iovec* iov, int count) = 0;
    /// As writev, for bytes that more of the same response follows soon: the transport may
    /// hold a last partial packet back until the next write (which ends the response or
    /// carries more) instead of sending it at once.
    virtual int writevMore(const iovec* iov, int count) { return writev(iov, count); }
    /// Sends at once whatever writevMore held back.
    virtual void push() {}
    /// Shuts down the sending side.
    virtual void shutdownWrite() = 0;
    /// Waits `ms` milliseconds.
    virtual void sleepMs(int ms) = 0;
    /// From now on a read that finds nothing waits at most until `ms` milliseconds from now;
    /// past that point it fails (returns -1) instead of waiting.
    virtual void setReadDeadline(int ms) { (void)ms; }
    /// Called from any thread: makes a read waiting now, and every later read, return at once
    /// (as at the end of the stream). The sending side stays open.
    virtual void interruptRead() {}
    /// Lets other work of the same thread run, then goes on: false when the socket has reported
    /// an error or a reset meanwhile (the peer's end of stream alone is not one).
    virtual bool yield() { return true; }
    /// Whether the peer has ended its sending side (it may still read, or be gone: only a write
    /// tells which).
    virtual bool peerEnded() { return false; }
    /// Whether the task shares its thread with other tasks and can park until another thread
    /// wakes it (the thread serves its other tasks meanwhile). Where it cannot, the task has a
    /// thread of its own, which simply blocks.
    virtual bool sharesThread() const { return false; }
    /// REQUIRES sharesThread(): suspends the task until wakeFromAnyThread() has been called (at
    /// once if it already has been since the last park).
    virtual void parkUntilWoken() {}
    /// From any thread, once per park: resumes the task. Touches nothing of the task's once the
    /// wake-up is under way, so the task may end right after.
    virtual void wakeFromAnyThread() {}
    /// Asked between requests when nothing of the next request has been read: true when the
    /// connection should be parked, i.e. the caller stops serving (Connection::serve returns
    /// Idle) and its owner starts it again, with the state the connection handed back, once
    /// bytes arrive. A transport that says false is simply read next.
    virtual bool parkWhenIdle() { return false; }
};

/// A task's wake-up from another thread, where tasks share a thread (Transport::sharesThread).
class RemoteWake {
  public:
    explicit RemoteWake(Transport& t) : t_(&t) {}
    void parkUntilWoken() const { t_->parkUntilWoken(); }
    void wakeFromAnyThread() const { t_->wakeFromAnyThread(); }

  private:
    Transport* t_;
};

/// A transport over a blocking socket descriptor (used where no reactor runs, e.g. in tests).
/// Does not own the descriptor.
class FdTransport final : public Transport {
  public:
    explicit FdTransport(int fd) : fd_(fd) {}
    ssize_t read(char* buf, size_t n) override;
    int writev(const iovec* iov, int count) override;
    void shutdownWrite() override;
    void sleepMs(int ms) override;
    void setReadDeadline(int ms) override;
    bool yield() override;
    bool peerEnded() override;
    void interruptRead() override;

  private:
    int fd_;
    int64_t deadlineMs_ = -1;  ///< monotonic milliseconds, or -1
};

/// The most pieces one gathered write to a socket carries.
inline constexpr int kMaxGather = 8;

/// Writes all of `iov` to the non-blocking or blocking socket `fd` with MSG_NOSIGNAL (and
/// MSG_MORE when `more`), calling `wait(ctx)` whenever the socket would block: the wait returns 0
/// to try again or an error number, which ends the write. Returns 0 or the error number.
/// REQUIRES: `count` of at most kMaxGather (more is an assertion in debug builds and EINVAL,
/// with nothing written, in release).
int sendAll(int fd, const iovec* iov, int count, int (*wait)(void*), void* ctx, bool more = false);

/// The connection's write buffer: small writes collect here; a write that does not fit goes out
/// together with what is buffered in one gathered write (marked as followed by more: only
/// flush() ends what the transport may hold back). After the first failed write every later
/// write fails and nothing more reaches the socket.
class WriteBuffer {
  public:
    static constexpr size_t kSize = 4096;
    /// The most pieces one write() or flush() takes: a gathered write carries what is buffered
    /// and then each piece. More pieces are the caller's fault: an assertion in debug builds; in
    /// release the call fails (error() EINVAL) without queueing or sending any of them and, as
    /// after any failed write, every later write fails.
    static constexpr int kMaxPieces = kMaxGather - 1;
    explicit WriteBuffer(Transport& t) : t_(t) {}

    /// Queues the pieces (at most kMaxPieces) in order; false once a write to the socket has
    /// failed.
    bool write(std::string_view a) { return write(&a, 1); }
    bool write(const std::string_view* pieces, int count);
    /// Sends what is buffered.
    bool flush() { return flush(nullptr, 0); }
    /// Sends what is buffered followed by `pieces` (at most kMaxPieces), in one gathered write,
    /// without copying the pieces.
    bool flush(const std::string_view* pieces, int count);
    /// Lets other work run (Transport::yield); false, and every later write fails, when the
    /// socket reported an error or a reset, or a write had failed already.
    bool yield();
    /// Waits `ms` milliseconds (Transport::sleepMs).
    void sleepMs(int ms) { t_.sleepMs(ms); }
    /// Whether the peer has ended its sending side (Transport::peerEnded).
    bool peerEnded() { return t_.peerEnded(); }
    /// The transport's wake-up from another thread, where it shares its thread.
    std::optional<RemoteWake> remoteWake() {
        if (!t_.sharesThread()) return std::nullopt;
        return RemoteWake(t_);
    }
    /// The first error number from the socket, or 0.
    int error() const { return error_; }

  private:
    /// A call with `count` pieces, past kMaxPieces: fails the buffer with EINVAL; false.
    [[gnu::cold, gnu::noinline]] bool refusePieces(int count);
    /// Fills `iov` with what is buffered and then the non-empty `pieces`, and empties the buffer:
    /// the count of entries. REQUIRES: count <= kMaxPieces.
    [[gnu::always_inline]] int gather(const std::string_view* pieces, int count, iovec (&iov)[kMaxGather]);

    Transport& t_;
    size_t n_ = 0;
    int error_ = 0;
    bool held_ = false;  ///< the last write to the transport said more follows
    char buf_[kSize];
};

/// The read buffer: bytes from the socket at [start, end) of one block that grows only for
/// request heads longer than the 4,096-byte window. The block starts inside the object, so a
/// buffer costs no heap allocation until a head outgrows it. Not movable: views into the block
/// point into the object.
class ReadBuffer {
  public:
    static constexpr size_t kWindow = 4096;
    ReadBuffer() = default;
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    char* data() { return buf_; }
    /// Offset of the first unconsumed byte.
    size_t start() const { return start_; }
    /// Offset one past the last byte read.
    size_t end() const { return end_; }
    /// Bytes read and not yet consumed.
    size_t unread() const { return end_ - start_; }

    /// Consumes `n` more bytes. REQUIRES: n <= unread().
    void consume(size_t n) { start_ += n; }
    /// Consumes every byte before offset `off`. REQUIRES: start() <= off <= end().
    void consumeTo(size_t off) { start_ = off; }
    /// With nothing unread, the next read lands at `off`, keeping the bytes before it.
    /// REQUIRES: unread() == 0 and off <= end().
    void restartAt(size_t off) { start_ = end_ = off; }

    /// Reads at most `n` bytes (n > 0) at `end`, growing the block when needed.
    ssize_t readMore(Transport& t, size_t n);
    /// Makes room for `n` bytes at `end`.
    void reserve(size_t n);
    /// Moves the unconsumed bytes to the front of the block.
    void compact();
    /// Gives back a block grown for a long head once it is no longer in use.
    void shrink();
    /// Drops every byte held and gives back a grown block.
    void release() {
        start_ = end_ = 0;
        shrink();
    }
    /// Bytes of the grown block on the heap (0 while the inline block serves).
    size_t heapBytes() const { return grown_ ? cap_ : 0; }

  private:
    size_t start_ = 0, end_ = 0;
    char* buf_ = inline_;
    size_t cap_ = 2 * kWindow;
    std::unique_ptr<char[]> grown_;  ///< the block when it has outgrown `inline_`
    char inline_[2 * kWindow];
};

}  // namespace server
