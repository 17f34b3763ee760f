#pragma once
// The one thing rendering needs from the world: a sink that accepts bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "template/status.h"

namespace tmpl {

/// The evaluation work between two checkpoints: the evaluator calls Output::checkpoint() once
/// after every this many steps (a step is one op of a template's program: a text, an action, a
/// branch, one range iteration, a template call).
inline constexpr uint32_t kCheckpointSteps = 4096;

/// memcpy, with the short copies most writes are (texts between actions, printed values) done in
/// place by moves that may overlap, reading only [from, from + n).
[[gnu::always_inline]] inline void copyShort(char* to, const char* from, size_t n) {
    if (n >= 8 && n <= 16) {
        uint64_t head = 0, tail = 0;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t head = 0, tail = 0;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n != 0) {  // 1 to 3 bytes: the first, the middle and the last
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

/// An output stream for rendering. write() either accepts all the bytes or reports an error;
/// once it has failed, every later write fails too. The bytes need only live for the call.
///
/// An output may also lend the evaluator room to copy into: a write that fits what is left of it
/// is copied there without a call (fill()), with the effect write() would have had. The output
/// takes in what was copied (filled()) before it writes, checks a checkpoint or is done.
class Output {
  public:
    virtual ~Output() = default;
    virtual Status write(std::string_view bytes) = 0;

    /// Copies `bytes` into the lent room when they fit what is left of it (with a byte to spare,
    /// so that an output lending none takes no write here, not even an empty one); false
    /// otherwise, and write() is due.
    [[gnu::always_inline]] bool fill(std::string_view bytes) {
        const size_t n = bytes.size();
        if (n >= static_cast<size_t>(roomEnd_ - roomNext_)) return false;
        copyShort(roomNext_, bytes.data(), n);
        roomNext_ += n;
        return true;
    }

    /// The lent room's next `n` bytes, for a caller that formats a text of at most `n` bytes
    /// straight into it and then reports its length with took(); null when fill() would not take
    /// `n` bytes, and write() (or fill() of a shorter text) is due.
    char* roomFor(size_t n) { return n < static_cast<size_t>(roomEnd_ - roomNext_) ? roomNext_ : nullptr; }
    /// Takes in the `k` bytes copied to roomFor(n) (k <= n), with the effect fill() of them has.
    void took(size_t k) { roomNext_ += k; }

    /// One write made in pieces: beginWrite(total), then write() calls whose bytes add up to
    /// exactly `total`, then endWrite(). The output treats the pieces as that one write, so what
    /// it does with them (how it buffers and frames them) is what one write() of their joined
    /// bytes would do, while no one need hold them joined. In between there is no fill() into
    /// the lent room and no checkpoint(). A failure of beginWrite() or of a piece ends the write,
    /// and endWrite() is not called then; endWrite() fails when the pieces fell short. The
    /// defaults suit an output that takes every write as it comes.
    virtual Status beginWrite(size_t total) {
        (void)total;
        return Status();
    }
    virtual Status endWrite() { return Status(); }

    /// Called by the evaluator after every kCheckpointSteps steps, so that a long render can let
    /// other work run (a fiber yields to its reactor) and be stopped when nobody will read the
    /// page any more. A failure ends the render with that failure, as a failed write does. What
    /// was written stays written; the default lets the render go on.
    virtual Status checkpoint() { return Status(); }

  protected:
    /// Lends [room, room + size) for fill(); the room lent before is given up. The evaluator may
    /// write anywhere in the room it was lent before it fills it: only the filled() bytes count.
    void lend(char* room, size_t size) {
        roomStart_ = roomNext_ = room;
        roomEnd_ = room + size;
    }
    /// The bytes fill() has copied into the room since it was lent.
    size_t filled() const { return static_cast<size_t>(roomNext_ - roomStart_); }

  private:
    char* roomStart_ = nullptr;
    char* roomNext_ = nullptr;
    char* roomEnd_ = nullptr;
};

}  // namespace tmpl
