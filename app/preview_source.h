#pragma once
// The preview's view of the layout file: what the file holds now, parsed, analysed and tried once,
// as a snapshot that lasts until the file changes. A snapshot keeps no rendered page: every
// request renders the layout again.
//
// Thread safety: LayoutSource may be used from any thread; a Snapshot is read-only once published
// and may be read by any number of threads while a shared_ptr to it is held.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/handler.h"
#include "template/status.h"

namespace preview {

/// What stat() says of a path, enough to notice any change of the file behind it (an edit in
/// place, a replacement by rename, a removal).
struct FileStamp {
    int error = 0;  ///< errno of a failed stat, else 0
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    friend bool operator==(const FileStamp& a, const FileStamp& b) {
        return a.error == b.error && a.device == b.device && a.inode == b.inode && a.mode == b.mode &&
               a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
               a.modified.tv_nsec == b.modified.tv_nsec && a.changed.tv_sec == b.changed.tv_sec &&
               a.changed.tv_nsec == b.changed.tv_nsec;
    }
};

FileStamp stampOf(const std::string& path);

/// The largest layout the server takes: its positions are 32-bit offsets.
inline constexpr uint64_t kMaxLayoutBytes = UINT32_MAX - 1;

/// How far the layout got on its way to a page.
enum class Stage : uint8_t {
    Unreadable,  ///< the file could not be read (or is larger than the server takes)
    Unparsed,    ///< it does not parse: the server would not start
    Unanalysed,  ///< the escaping analysis fails: the server would send every page empty
    Cut,         ///< evaluation fails: the server would cut every page at that point
    Whole,       ///< the page is served whole
};

/// A diagnostic as the preview shows it: the checker's human report of it, and its code.
struct Note {
    std::string code;  ///< such as "not-html"; may be empty
    std::string text;  ///< the report: message, code frame, hints (plain text, several lines)
};

/// What the checker says of a snapshot, ready to show.
struct Findings {
    std::vector<Note> errors;
    std::vector<Note> warnings;
};

/// One printing action as the checker explains it (where the analysis placed it), for the explain
/// view.
struct PlacedAction {
    size_t begin = 0, end = 0;  ///< the action's bytes in the source, "{{" to "}}"
    uint32_t line = 0;
    std::string lands;       ///< the context in words
    std::string target;      ///< the attribute or element it prints into, when the checker names it
    std::string calledFrom;  ///< in a define: the call site ("FILE:LINE:COLUMN"), when the checker names it
    std::string group;       ///< the kind of place, as the checker groups it ("text", "url", "script", ...)
    std::vector<std::string> steps;  ///< the escaping steps, in words, in the order they run
};

/// The layout file as one request (or the watcher) found it.
struct Snapshot {
    uint64_t generation = 0;  ///< counts snapshots of different contents, from 1
    FileStamp stamp;
    std::string path;    ///< as given on the command line
    std::string source;  ///< the file's bytes (empty when unreadable)
    Stage stage = Stage::Unreadable;
    /// Unreadable: "open PATH: ...", "read PATH: ..." or the size limit; the other failing
    /// stages: the server's own message.
    std::string reason;
    tmpl::Status failure;               ///< the parse, analysis or evaluation failure
    app::Layout layout;                 ///< parsed: from Unanalysed on
    std::string_view pageType;          ///< the Content-Type the server would send, empty for none
    bool budgetSpent = false;           ///< the trial render was stopped: the page is longer than it tries
    std::vector<PlacedAction> actions;  ///< from Cut on: every printing action, in source order
    Findings findings;                  ///< the checker's report on the layout

    /// The page can be served as it is, with the preview's script at its end: it is whole HTML.
    bool servesAsPage() const { return stage == Stage::Whole && pageType.starts_with("text/html"); }
};

/// The current snapshot of one layout file, made again whenever the file's stamp changes.
class LayoutSource {
  public:
    explicit LayoutSource(std::string path) : path_(std::move(path)) {}

    /// The snapshot of the file as it is now: the last one while its stamp is unchanged, else a
    /// new one (reading, parsing, analysing and trying it once). Concurrent callers that find a
    /// change wait for the one that makes the new snapshot.
    std::shared_ptr<const Snapshot> current();

    /// The generation of the newest snapshot made; it only grows. Lock-free.
    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    const std::string& path() const { return path_; }

  private:
    /// A new snapshot: read(), and the checker's findings on it with the actions it explains.
    std::shared_ptr<const Snapshot> make(const FileStamp& stamp, uint64_t generation) const;
    /// Reads, parses, analyses and tries the file.
    std::shared_ptr<Snapshot> read(const FileStamp& stamp, uint64_t generation) const;

    const std::string path_;
    std::mutex mutex_;
    std::shared_ptr<const Snapshot> current_;  // guarded by mutex_
    std::atomic<uint64_t> generation_{0};
};

}  // namespace preview
