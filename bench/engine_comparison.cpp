// The table page (bench/layouts/table.html) rendered by our engine and by two C++ template engines
// a user could pick instead, each from the page record with HTML escaping, into a string kept
// from one render to the next (its capacity reused):
//   - ours, escaping by context (element content, attribute values) after the escaping analysis,
//     copying into the string's spare room as it copies into the server's body buffer;
//   - ctemplate in its auto-escape mode for HTML (bench/layouts/table.tpl);
//   - mustache (kainjow's, header-only), which escapes every value for HTML (table.mustache).
// The peers take their values from a dictionary of the data; the dictionary is built from the
// record inside the timed loop (what a server does per request), and once more with it built
// ahead (the expansion alone). Before timing, each engine's page is checked byte for byte against
// ours: the three render the same page.

#include <benchmark/benchmark.h>
#include <ctemplate/template.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <kainjow/mustache.hpp>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>

#include "app/page.h"
#include "bench/read_layout.h"
#include "template/escape/render.h"
#include "template/set.h"

namespace {

/// Counted in the layout: 81 rows of 15 values, 9 tables of 4, 3 headings of 2, and 2 more.
constexpr size_t kPrintedValues = 1259;

/// Appends the page to a string, and lends the render the string's spare room (as the server's
/// output lends the rest of its body buffer), so that most writes are copies without a call. The
/// string is sized to its capacity while the render runs (the room), and to the page by finish().
class StringOutput : public tmpl::Output {
  public:
    explicit StringOutput(std::string& s) : s_(s), used_(s.size()) {
        s_.resize(s_.capacity());
        lendRest();
    }
    tmpl::Status write(std::string_view bytes) override {
        used_ += filled();
        if (bytes.size() > s_.size() - used_) s_.resize(std::max(2 * s_.size(), used_ + bytes.size()));
        if (!bytes.empty()) std::memcpy(s_.data() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        lendRest();
        return tmpl::Status();
    }
    /// Takes in what the render copied into the room last, and cuts the string to the page.
    void finish() {
        used_ += filled();
        s_.resize(used_);
        lend(nullptr, 0);
    }

  private:
    void lendRest() { lend(s_.data() + used_, s_.size() - used_); }

    std::string& s_;
    size_t used_;
};

/// The page record, as every engine gets it.
struct Record {
    std::array<app::Todo, 3> items;
    app::TodoPageData page = app::makePageData(items);
};

/// Where the two pages first differ, or empty when they are equal.
std::string difference(const std::string& ours, const std::string& theirs) {
    if (ours == theirs) return {};
    size_t i = 0;
    while (i < ours.size() && i < theirs.size() && ours[i] == theirs[i]) ++i;
    const size_t from = i < 40 ? 0 : i - 40;
    return "differs from ours at byte " + std::to_string(i) + ": ours \"" + ours.substr(from, 80) +
           "\", theirs \"" + theirs.substr(from, 80) + "\"";
}

void setTime(benchmark::State& state, size_t bytes) {
    state.counters["time_per_value"] =
        benchmark::Counter(static_cast<double>(kPrintedValues),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["bytes_per_render"] = benchmark::Counter(static_cast<double>(bytes));
}

/// Our page, rendered once; the reference for the others.
struct Ours {
    std::unique_ptr<tmpl::Set> set;
    std::unique_ptr<escape::Renderer> renderer;
    std::string error;
    alignas(std::max_align_t) std::array<std::byte, 4096> scratch;

    Ours() {
        std::string layout = readLayout("bench/layouts/table.html");
        if (layout.empty()) {
            error = "bench/layouts/table.html not found";
            return;
        }
        if (tmpl::Status st = tmpl::Set::parse("layout.html", std::move(layout), set); !st.ok()) {
            error = std::string(st.message());
            return;
        }
        renderer = std::make_unique<escape::Renderer>(*set, "layout.html");
    }
    bool render(const Record& r, std::string& out) {
        StringOutput o(out);
        std::pmr::monotonic_buffer_resource arena(scratch.data(), scratch.size());
        const bool ok = renderer->render(o, app::pageValue(r.page), &arena).ok();
        o.finish();
        return ok;
    }
};

Ours& ours() {
    static Ours o;
    return o;
}

/// Our page from the record; empty when it does not render.
std::string referencePage() {
    Record r;
    std::string page;
    if (!ours().error.empty() || !ours().render(r, page)) page.clear();
    return page;
}

void BM_TableOurs(benchmark::State& state) {
    if (!ours().error.empty()) {
        state.SkipWithError(ours().error.c_str());
        return;
    }
    Record r;
    std::string out;
    if (!ours().render(r, out)) {
        state.SkipWithError("the table page fails to render");
        return;
    }
    const size_t bytes = out.size();
    for (auto _ : state) {
        out.clear();
        ours().render(r, out);
        benchmark::DoNotOptimize(out.data());
    }
    setTime(state, bytes);
}
BENCHMARK(BM_TableOurs);

// ctemplate: a section dictionary per item at each of the four levels; the values of the outer
// levels are found through the parent dictionaries.

void fillDictionary(const Record& r, ctemplate::TemplateDictionary& dict) {
    const app::TodoPageData& p = r.page;
    dict.SetValue("PAGE_TITLE", ctemplate::TemplateString(p.PageTitle.data(), p.PageTitle.size()));
    for (uint32_t i = 0; i < p.todoCount; ++i) {
        ctemplate::TemplateDictionary* a = dict.AddSectionDictionary("A");
        a->SetIntValue("I", i);
        a->SetValue("A_TITLE", ctemplate::TemplateString(p.todos[i].Title.data(), p.todos[i].Title.size()));
        for (uint32_t j = 0; j < p.todoCount; ++j) {
            ctemplate::TemplateDictionary* b = a->AddSectionDictionary("B");
            b->SetIntValue("J", j);
            b->SetValue("B_TITLE",
                        ctemplate::TemplateString(p.todos[j].Title.data(), p.todos[j].Title.size()));
            for (uint32_t k = 0; k < p.todoCount; ++k) {
                ctemplate::TemplateDictionary* c = b->AddSectionDictionary("C");
                c->SetIntValue("K", k);
                c->SetValue("C_TITLE",
                            ctemplate::TemplateString(p.todos[k].Title.data(), p.todos[k].Title.size()));
                for (uint32_t l = 0; l < p.todoCount; ++l) {
                    ctemplate::TemplateDictionary* d = c->AddSectionDictionary("D");
                    const app::Todo& t = p.todos[l];
                    d->SetIntValue("L", l);
                    d->SetValue("D_TITLE", ctemplate::TemplateString(t.Title.data(), t.Title.size()));
                    d->SetValue("D_DONE_TEXT", t.Done ? "true" : "false");
                    d->ShowSection(t.Done ? "D_DONE" : "D_OPEN");
                }
            }
        }
    }
}

/// Loads table.tpl into ctemplate's cache once; false when it cannot.
bool loadCtemplate(std::string& error) {
    static std::string failure = [] {
        std::string text = readLayout("bench/layouts/table.tpl");
        if (text.empty()) return std::string("bench/layouts/table.tpl not found");
        if (!ctemplate::StringToTemplateCache("table.tpl", text, ctemplate::DO_NOT_STRIP))
            return std::string("ctemplate does not load table.tpl");
        return std::string();
    }();
    error = failure;
    return failure.empty();
}

/// A value that needs escaping, and what it must not become in the page.
constexpr std::string_view kProbe = "<b class=\"x\">&";

bool checkCtemplate(benchmark::State& state) {
    std::string error;
    if (!loadCtemplate(error)) {
        state.SkipWithError(error.c_str());
        return false;
    }
    // The auto-escape mode is on: a value in text and in an attribute comes out escaped.
    ctemplate::StringToTemplateCache(
        "probe.tpl", "{{%AUTOESCAPE context=\"HTML\"}}<p title=\"{{V}}\">{{V}}</p>", ctemplate::DO_NOT_STRIP);
    ctemplate::TemplateDictionary probe("probe");
    probe.SetValue("V", ctemplate::TemplateString(kProbe.data(), kProbe.size()));
    std::string escaped;
    ctemplate::ExpandTemplate("probe.tpl", ctemplate::DO_NOT_STRIP, &probe, &escaped);
    if (escaped.find('&', 0) == std::string::npos || escaped.find("<b") != std::string::npos ||
        escaped.find("\"x") != std::string::npos) {
        state.SkipWithError(("ctemplate does not escape: " + escaped).c_str());
        return false;
    }
    Record r;
    ctemplate::TemplateDictionary dict("page");
    fillDictionary(r, dict);
    std::string page;
    ctemplate::ExpandTemplate("table.tpl", ctemplate::DO_NOT_STRIP, &dict, &page);
    if (std::string d = difference(referencePage(), page); !d.empty()) {
        state.SkipWithError(("ctemplate's page " + d).c_str());
        return false;
    }
    return true;
}

void BM_TableCtemplate(benchmark::State& state) {
    if (!checkCtemplate(state)) return;
    Record r;
    std::string out;
    for (auto _ : state) {
        ctemplate::TemplateDictionary dict("page");
        fillDictionary(r, dict);
        out.clear();
        ctemplate::ExpandTemplate("table.tpl", ctemplate::DO_NOT_STRIP, &dict, &out);
        benchmark::DoNotOptimize(out.data());
    }
    setTime(state, out.size());
}
BENCHMARK(BM_TableCtemplate);

void BM_TableCtemplateExpandOnly(benchmark::State& state) {
    if (!checkCtemplate(state)) return;
    Record r;
    ctemplate::TemplateDictionary dict("page");
    fillDictionary(r, dict);
    std::string out;
    for (auto _ : state) {
        out.clear();
        ctemplate::ExpandTemplate("table.tpl", ctemplate::DO_NOT_STRIP, &dict, &out);
        benchmark::DoNotOptimize(out.data());
    }
    setTime(state, out.size());
}
BENCHMARK(BM_TableCtemplateExpandOnly);

// mustache: the same four levels of lists, the outer values found on the context stack.

namespace mst = kainjow::mustache;

mst::data mustacheData(const Record& r) {
    const app::TodoPageData& p = r.page;
    auto title = [&](uint32_t n) { return std::string(p.todos[n].Title); };
    mst::list as;
    for (uint32_t i = 0; i < p.todoCount; ++i) {
        mst::list bs;
        for (uint32_t j = 0; j < p.todoCount; ++j) {
            mst::list cs;
            for (uint32_t k = 0; k < p.todoCount; ++k) {
                mst::list ds;
                for (uint32_t l = 0; l < p.todoCount; ++l) {
                    ds.push_back(mst::object{{"l", std::to_string(l)},
                                             {"d_title", title(l)},
                                             {"d_done", mst::data(p.todos[l].Done)},
                                             {"d_done_text", p.todos[l].Done ? "true" : "false"}});
                }
                cs.push_back(mst::object{{"k", std::to_string(k)}, {"c_title", title(k)}, {"d", ds}});
            }
            bs.push_back(mst::object{{"j", std::to_string(j)}, {"b_title", title(j)}, {"c", cs}});
        }
        as.push_back(mst::object{{"i", std::to_string(i)}, {"a_title", title(i)}, {"b", bs}});
    }
    return mst::object{{"page_title", std::string(p.PageTitle)}, {"a", as}};
}

/// table.mustache, parsed once.
mst::mustache* mustacheTemplate(std::string& error) {
    static std::string text = readLayout("bench/layouts/table.mustache");
    static mst::mustache parsed(text);
    if (text.empty()) {
        error = "bench/layouts/table.mustache not found";
        return nullptr;
    }
    if (!parsed.is_valid()) {
        error = "mustache does not parse table.mustache: " + parsed.error_message();
        return nullptr;
    }
    return &parsed;
}

mst::mustache* checkMustache(benchmark::State& state) {
    std::string error;
    mst::mustache* m = mustacheTemplate(error);
    if (m == nullptr) {
        state.SkipWithError(error.c_str());
        return nullptr;
    }
    // Every value comes out escaped.
    const std::string escaped =
        mst::mustache("<p title=\"{{v}}\">{{v}}</p>").render(mst::object{{"v", std::string(kProbe)}});
    if (escaped.find("<b") != std::string::npos || escaped.find("\"x") != std::string::npos) {
        state.SkipWithError(("mustache does not escape: " + escaped).c_str());
        return nullptr;
    }
    Record r;
    if (std::string d = difference(referencePage(), m->render(mustacheData(r))); !d.empty()) {
        state.SkipWithError(("mustache's page " + d).c_str());
        return nullptr;
    }
    return m;
}

void BM_TableMustache(benchmark::State& state) {
    mst::mustache* m = checkMustache(state);
    if (m == nullptr) return;
    Record r;
    std::string out;
    const mst::mustache::render_handler append = [&out](const std::string& piece) { out.append(piece); };
    for (auto _ : state) {
        mst::data data = mustacheData(r);
        out.clear();
        m->render(data, append);
        benchmark::DoNotOptimize(out.data());
    }
    setTime(state, out.size());
}
BENCHMARK(BM_TableMustache);

void BM_TableMustacheRenderOnly(benchmark::State& state) {
    mst::mustache* m = checkMustache(state);
    if (m == nullptr) return;
    Record r;
    const mst::data data = mustacheData(r);
    std::string out;
    const mst::mustache::render_handler append = [&out](const std::string& piece) { out.append(piece); };
    for (auto _ : state) {
        out.clear();
        m->render(data, append);
        benchmark::DoNotOptimize(out.data());
    }
    setTime(state, out.size());
}
BENCHMARK(BM_TableMustacheRenderOnly);

}  // namespace
