#include "app/preview_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>

#include "app/check.h"
#include "app/page.h"
#include "server/errno_text.h"
#include "server/read_file.h"
#include "server/sniff.h"
#include "template/output.h"

namespace preview {
namespace {

/// Evaluation steps the trial render takes at most: a page that needs more is served as it
/// streams, like any other, but the preview does not wait for its end to decide its form.
constexpr uint64_t kTrialSteps = 10'000'000;

/// The trial render's output: keeps the first bytes (what the server's content sniffing reads),
/// counts the rest, and stops the render past its budget of steps.
class TrialOutput final : public tmpl::Output {
  public:
    static constexpr size_t kSniffBytes = 512;

    tmpl::Status write(std::string_view bytes) override {
        if (head_.size() < kSniffBytes) head_.append(bytes.substr(0, kSniffBytes - head_.size()));
        total_ += bytes.size();
        return {};
    }
    tmpl::Status checkpoint() override {
        steps_ += tmpl::kCheckpointSteps;
        if (steps_ <= kTrialSteps) return {};
        spent_ = true;
        return tmpl::Status::error("the trial's step budget is spent");
    }

    std::string_view head() const { return head_; }
    uint64_t total() const { return total_; }
    bool spent() const { return spent_; }

  private:
    std::string head_;
    uint64_t total_ = 0;
    uint64_t steps_ = 0;
    bool spent_ = false;
};

/// The offset of the "{{" that opens the action whose pipeline starts at `pos`, and one past its
/// "}}", found from the action's own text.
std::pair<size_t, size_t> actionSpan(std::string_view source, size_t pos, std::string_view text) {
    size_t begin = source.rfind(text, pos);
    if (begin == std::string_view::npos || begin + text.size() < pos) {
        begin = source.rfind("{{", pos);
        if (begin == std::string_view::npos) begin = pos;
        size_t end = source.find("}}", pos);
        return {begin, end == std::string_view::npos ? source.size() : end + 2};
    }
    return {begin, begin + text.size()};
}

/// The printing actions as the checker's explanation gives them (one row per action the analysis
/// placed), in source order.
std::vector<PlacedAction> placedActions(const std::vector<check::ExplainRow>& rows, std::string_view source) {
    std::vector<PlacedAction> out;
    out.reserve(rows.size());
    for (const check::ExplainRow& r : rows) {
        PlacedAction& p = out.emplace_back();
        std::tie(p.begin, p.end) = actionSpan(source, r.offset, r.action);
        p.line = static_cast<uint32_t>(r.place.line);
        p.lands = r.context;
        p.steps = r.steps;
        p.target = r.where;
        p.group = r.group;
        if (r.callSite)
            p.calledFrom = r.callSite->file + ':' + std::to_string(r.callSite->place.line) + ':' +
                           std::to_string(r.callSite->place.column);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const PlacedAction& x, const PlacedAction& y) { return x.begin < y.begin; });
    return out;
}

/// What the checker says of the snapshot: each diagnostic in its human form, without colour.
Findings findingsOf(Snapshot& snap) {
    check::Options options;
    options.explain = true;
    // The same budget as the trial's: a change is shown within a few seconds whatever the layout.
    options.stepBudget = kTrialSteps;
    const check::Report report = snap.stage == Stage::Unreadable
                                     ? check::unreadable(snap.path, snap.reason)
                                     : check::checkLayout(snap.path, snap.source, options);
    if (snap.stage >= Stage::Cut) snap.actions = placedActions(report.rows, snap.source);
    Findings f;
    for (const check::Diagnostic& d : report.diagnostics) {
        check::Report one;
        one.diagnostics.push_back(d);
        Note n{d.code, check::formatHuman(one, snap.source, false)};
        while (!n.text.empty() && n.text.back() == '\n') n.text.pop_back();
        (d.severity == check::Severity::Error ? f.errors : f.warnings).push_back(std::move(n));
    }
    return f;
}

}  // namespace

FileStamp stampOf(const std::string& path) {
    FileStamp s;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        s.error = errno;
        return s;
    }
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.mode = st.st_mode;
    s.size = st.st_size;
    s.modified = st.st_mtim;
    s.changed = st.st_ctim;
    return s;
}

std::shared_ptr<const Snapshot> LayoutSource::current() {
    const FileStamp stamp = stampOf(path_);
    std::lock_guard lock(mutex_);
    if (current_ && current_->stamp == stamp) return current_;
    current_ = make(stamp, generation_.load(std::memory_order_relaxed) + 1);
    generation_.store(current_->generation, std::memory_order_release);
    return current_;
}

std::shared_ptr<const Snapshot> LayoutSource::make(const FileStamp& stamp, uint64_t generation) const {
    std::shared_ptr<Snapshot> snap = read(stamp, generation);
    snap->findings = findingsOf(*snap);
    return snap;
}

std::shared_ptr<Snapshot> LayoutSource::read(const FileStamp& stamp, uint64_t generation) const {
    auto snap = std::make_shared<Snapshot>();
    snap->generation = generation;
    snap->stamp = stamp;
    snap->path = path_;
    // A file past the server's limit is not read at all: it would only be refused after the
    // whole of it had been held in memory.
    if (stamp.error == 0 && S_ISREG(stamp.mode) && static_cast<uint64_t>(stamp.size) > kMaxLayoutBytes) {
        snap->reason = "read " + path_ + ": the file has " + std::to_string(stamp.size) +
                       " bytes; the server takes a layout of at most " + std::to_string(kMaxLayoutBytes);
        return snap;
    }
    if (std::string error = server::readWholeFile(path_, snap->source); !error.empty()) {
        snap->source.clear();
        snap->reason = std::move(error);
        return snap;
    }
    if (snap->source.size() > kMaxLayoutBytes) {
        // It grew while it was read.
        snap->reason = "read " + path_ + ": the file has more than " + std::to_string(kMaxLayoutBytes) +
                       " bytes, the most the server takes";
        snap->source.clear();
        snap->source.shrink_to_fit();
        return snap;
    }

    snap->stage = Stage::Unparsed;
    if (tmpl::Status s = snap->layout.load(snap->source); !s.ok()) {
        snap->failure = s;
        snap->reason = std::string(s.message());
        return snap;
    }
    snap->stage = Stage::Unanalysed;

    // The trial render: the server's own render of the page, kept only as far as its first bytes.
    // The first render runs the escaping analysis; after a failed one it writes nothing.
    std::array<app::Todo, 3> items;
    app::TodoPageData page = app::makePageData(items);
    TrialOutput trial;
    const tmpl::Status s = snap->layout.render(trial, app::pageValue(page));
    if (tmpl::Status analysis = snap->layout.analysisFailure(); !analysis.ok()) {
        snap->stage = Stage::Unanalysed;
        snap->failure = analysis;
        snap->reason = std::string(analysis.message());
        return snap;
    }
    snap->budgetSpent = trial.spent();
    if (trial.total() > 0) snap->pageType = server::detectContentType(trial.head());
    if (!s.ok() && !trial.spent()) {
        snap->stage = Stage::Cut;
        snap->failure = s;
        snap->reason = std::string(s.message());
        return snap;
    }
    snap->stage = Stage::Whole;
    return snap;
}

}  // namespace preview
