#pragma once
// The page handler: every request, whatever its method, path or fields, gets the page rendered
// from the layout with a fresh page record.

#include <memory>
#include <string>

#include "server/response.h"
#include "template/escape/render.h"
#include "template/output.h"
#include "template/set.h"
#include "template/status.h"
#include "template/value.h"

namespace app {

/// The one layout file, read from the working directory at start-up.
inline constexpr const char* kLayoutPath = "layout.html";

/// The layout: the template set parsed at start-up and the render operation over it, which runs
/// the escaping analysis and compiles the layout at the first render. Read-only once loaded, so
/// any number of renders may run at once.
class Layout {
  public:
    /// Parses `content` under the name kLayoutPath; the parse failure, if any.
    tmpl::Status load(std::string content);
    /// Renders the layout with `data` into `out`. Texts computed on the way live in an arena on
    /// this call's stack, so a typical page allocates nothing on the heap.
    /// The first render waits for the layout's analysis through `wait` (null: the thread blocks).
    tmpl::Status render(tmpl::Output& out, const tmpl::Value& data,
                        escape::AnalysisWait* wait = nullptr) const;
    /// The failure of the escaping analysis, once a render has run it and it failed; success
    /// before and on success. REQUIRES: load() succeeded.
    tmpl::Status analysisFailure() const { return renderer_->failure(); }

  private:
    std::unique_ptr<tmpl::Set> set_;
    std::unique_ptr<escape::Renderer> renderer_;
};

/// The route table's handler for "/": `ctx` is the loaded Layout. The outcome of rendering is not
/// examined: a failed render leaves the page as far as it got.
void pageHandler(void* ctx, server::Response& w, const server::Request& req);

}  // namespace app
