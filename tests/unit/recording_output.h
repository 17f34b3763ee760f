#pragma once
// What template tests render into and render from: an output that keeps every write (and can be
// made to fail its writes or its checkpoints), and the sample page record.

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
