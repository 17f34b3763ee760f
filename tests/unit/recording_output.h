#pragma once
// What template tests render into and render from: an output that keeps every write (and can be
// made to fail its writes or its checkpoints), and the sample page record.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/page.h"
#include "template/output.h"
#include "template/value.h"

namespace tmpl::test_support {

/// Keeps every write separately. Made with FailWritesFrom{n}, it fails every write from the n-th
/// (0-based) on with "sink closed"; made with FailCheckpointsAt{n}, every checkpoint from the n-th
/// call (1-based) on with "peer reset".
class Recorder : public Output {
  public:
    struct FailWritesFrom {
        size_t n;
    };
    struct FailCheckpointsAt {
        uint32_t n;
    };
    Recorder() = default;
    explicit Recorder(FailWritesFrom f) : failWritesFrom_(f.n) {}
    explicit Recorder(FailCheckpointsAt f) : failCheckpointsAt_(f.n) {}

    Status write(std::string_view bytes) override {
        if (writes.size() >= failWritesFrom_) return Status::error("sink closed");
        writes.emplace_back(bytes);
        return Status();
    }
    Status checkpoint() override {
        if (++checkpoints >= failCheckpointsAt_) return Status::error("peer reset");
        return Status();
    }
    /// All the writes, joined.
    std::string text() const {
        std::string all;
        for (const std::string& w : writes) all += w;
        return all;
    }

    std::vector<std::string> writes;
    uint32_t checkpoints = 0;

  private:
    size_t failWritesFrom_ = SIZE_MAX;
    uint32_t failCheckpointsAt_ = UINT32_MAX;
};

/// Lends a room of `size` bytes, as the server's output lends the rest of its body buffer, and
/// keeps the bytes in order: what was copied into the room, taken in before every call, and each
/// write. The room lies between two guard stretches of a known byte: a render may write anywhere
/// in the room it was lent, never outside it. With a `cap`, a write that would take the bytes
/// past it fails with "output cap reached".
class RoomRecorder : public Output {
  public:
    explicit RoomRecorder(size_t size, size_t cap = SIZE_MAX)
        : block_(size + 2 * kGuard, kGuardByte), size_(size), cap_(cap) {
        lendRoom();
    }
    Status write(std::string_view bytes) override {
        takeIn();
        if (bytes.size() > cap_ - std::min(cap_, text.size())) return Status::error("output cap reached");
        text.append(bytes);
        ++writes;
        return Status();
    }
    Status beginWrite(size_t) override {
        takeIn();
        return Status();
    }
    Status endWrite() override {
        takeIn();
        return Status();
    }
    Status checkpoint() override {
        takeIn();
        return Status();
    }
    /// Takes in what the render copied into the room last; the bytes of the whole render.
    const std::string& finish() {
        takeIn();
        return text;
    }
    /// Whether every byte around the room is as it was.
    bool guardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i) {
            if (block_[i] != kGuardByte || block_[kGuard + size_ + i] != kGuardByte) return false;
        }
        return true;
    }

    std::string text;
    size_t writes = 0;

  private:
    static constexpr size_t kGuard = 64;
    static constexpr char kGuardByte = '\x01';
    void takeIn() {
        text.append(block_.data() + kGuard, filled());
        lendRoom();
    }
    void lendRoom() { lend(block_.data() + kGuard, size_); }

    std::string block_;
    size_t size_;
    size_t cap_;
};

/// The sample page: its title (unless `title` replaces it) and its three to-do items.
struct Page {
    explicit Page(std::string_view title = "") : record(app::makePageData(items)) {
        if (!title.empty()) record.PageTitle = title;
    }
    std::array<app::Todo, 3> items;
    app::TodoPageData record;
    Value value() const { return app::pageValue(record); }
};

}  // namespace tmpl::test_support
