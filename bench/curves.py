"""The pieces of the load comparison's scaling curves that need no server: the generated layouts
of the printed-values curve, the split of the CPUs for the CPU-count curve, the line charts (SVG,
written by hand) and the curve tables.

Used by bench/compare; Python 3 standard library only.
"""

import math

# The page record holds three items (Title, Done); a range over them runs its body three times.
ITEMS = 3

# One row of the generated table page: an attribute value, a text and a boolean printed, and a
# test of the boolean (not a print) choosing the class.
ROW = ('<tr class="{{if .Done}}done{{else}}open{{end}}" data-item="{{.Title}}">'
       '<td>{{.Title}}</td><td>{{.Done}}</td></tr>\n')
ROW_VALUES = 3
# A row outside every range: dot is the page record, so it prints the page's title three times.
TOP_ROW = '<tr data-item="{{.PageTitle}}"><td>{{.PageTitle}}</td><td>{{.PageTitle}}</td></tr>\n'
# The title element prints one value; so does each extra paragraph that makes up a remainder.
TITLE_VALUES = 1
EXTRA = "<p>{{.PageTitle}}</p>\n"


def values_layout(wanted):
    """A template-heavy layout that prints exactly `wanted` values (at least 1), and that count.

    The rows come from nests of ranges over the items: a nest `depth` ranges deep prints
    3**depth rows, so the row count written in base 3 says how many nests of each depth the
    layout holds (at most two per digit), and the layout stays a few kilobytes long whatever
    the count."""
    if wanted < TITLE_VALUES:
        raise ValueError(f"a page prints at least {TITLE_VALUES} value")
    rows, extra = divmod(wanted - TITLE_VALUES, ROW_VALUES)
    parts = ["<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n",
             "<title>{{.PageTitle}}</title>\n</head>\n<body>\n<table>\n"]
    depth, printed = 0, TITLE_VALUES
    while rows:
        rows, digit = divmod(rows, ITEMS)
        for _ in range(digit):
            if depth == 0:
                parts.append(TOP_ROW)
            else:
                # The outer ranges reach the list through the page record ($); the innermost
                # one's dot is an item.
                parts.append("{{range .Todos}}" + "{{range $.Todos}}" * (depth - 1))
                parts.append(ROW)
                parts.append("{{end}}" * depth + "\n")
            printed += ROW_VALUES * ITEMS ** depth
        depth += 1
    parts.append("</table>\n")
    parts.append(EXTRA * extra)
    printed += extra
    parts.append("</body>\n</html>\n")
    return "".join(parts), printed


def scaling_split(cpus, wanted, min_client=2):
    """The CPU-count curve's sets: the counts of `wanted` the machine allows, the CPUs the servers
    take at each count (the first n), the client's CPUs (the same at every count: those above the
    largest count) and the counts left out.

    A count is allowed when the client keeps at least `min_client` CPUs and at least half as many
    as the servers get."""
    cpus = sorted(cpus)
    counts = [n for n in sorted(set(wanted))
              if n >= 1 and len(cpus) - n >= max(min_client, math.ceil(n / 2))]
    left_out = [n for n in sorted(set(wanted)) if n not in counts]
    if not counts:
        return [], {}, [], left_out
    top = counts[-1]
    return counts, {n: cpus[:n] for n in counts}, cpus[top:], left_out


def efficiency(rps_by_count):
    """Requests/s at n CPUs divided by n times the rate at the smallest count, per count:
    {n: efficiency}. 1.0 is perfect scaling."""
    if not rps_by_count:
        return {}
    base_n = min(rps_by_count)
    base = rps_by_count[base_n] / base_n
    return {n: (rps / n) / base if base > 0 else float("nan") for n, rps in rps_by_count.items()}


# ---------------------------------------------------------------------------------------------
# Line charts


def esc(text):
    return str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def log_ticks(lo, hi):
    """Powers of ten from below lo to above hi (lo, hi > 0), and the 2 and 5 between them when the
    range spans at most two decades."""
    first, last = math.floor(math.log10(lo)), math.ceil(math.log10(hi))
    if last == first:
        last += 1
    steps = (1, 2, 5) if last - first <= 2 else (1,)
    ticks = [m * 10.0 ** e for e in range(first, last + 1) for m in steps]
    # Keep one tick below lo and one above hi, so the axis ends on a tick.
    below = [t for t in ticks if t <= lo]
    above = [t for t in ticks if t >= hi]
    return [t for t in ticks if below[-1] <= t <= above[0]]


def linear_ticks(lo, hi, count=6):
    """Round ticks from 0 (or below lo when lo < 0) to at or above hi."""
    lo = min(0.0, lo)
    span = hi - lo if hi > lo else 1.0
    raw = span / count
    mag = 10 ** math.floor(math.log10(raw))
    step = next(m * mag for m in (1, 2, 2.5, 5, 10) if m * mag >= raw)
    start = math.floor(lo / step) * step
    ticks, t = [], start
    while t < hi - 1e-12 * step:
        ticks.append(round(t, 12))
        t += step
    ticks.append(round(t, 12))
    return ticks


class Axis:
    """Maps data values onto pixels between p0 and p1, on a linear or logarithmic scale."""

    def __init__(self, ticks, p0, p1, log=False):
        self.ticks, self.p0, self.p1, self.log = ticks, p0, p1, log
        self.lo, self.hi = ticks[0], ticks[-1]

    def __call__(self, v):
        if self.log:
            f = (math.log10(v) - math.log10(self.lo)) / (math.log10(self.hi) - math.log10(self.lo))
        else:
            f = (v - self.lo) / (self.hi - self.lo)
        return self.p0 + f * (self.p1 - self.p0)


def fmt_number(v):
    """A tick label: 1, 2.5, 10k, 1.5M, 0.5."""
    if v == 0:
        return "0"
    if abs(v) >= 1e6:
        return f"{v / 1e6:g}M"
    if abs(v) >= 1e3:
        return f"{v / 1e3:g}k"
    return f"{v:g}"


def line_chart(title, subtitle, x_label, y_label, series, x_log=False, y_log=False, y_fmt=fmt_number,
               x_ticks=None, x_fmt=fmt_number, width=640, height=400):
    """An SVG line chart. `series`: [(name, colour, [(x, y), ...], dashed)], points with a y that
    is not a positive finite number (or not finite on a linear axis) are left out. Every point
    carries a title with its values, so a viewer shows them on hover."""
    left, right, top, bottom = 78, 24, 64, 58
    legend_h = 18 * len(series)
    plot_top = top + legend_h

    def usable(x, y, log_x, log_y):
        ok = all(isinstance(v, (int, float)) and math.isfinite(v) for v in (x, y))
        return ok and (not log_x or x > 0) and (not log_y or y > 0)

    clean = [(name, colour, [(x, y) for x, y in pts if usable(x, y, x_log, y_log)], dashed)
             for name, colour, pts, dashed in series]
    xs = [x for _, _, pts, _ in clean for x, _ in pts]
    ys = [y for _, _, pts, _ in clean for _, y in pts]
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
             f'viewBox="0 0 {width} {height}" font-family="system-ui, sans-serif" font-size="12">',
             f'<rect width="{width}" height="{height}" fill="#fff"/>',
             f'<text x="{left}" y="22" font-size="15" font-weight="600">{esc(title)}</text>',
             f'<text x="{left}" y="40" fill="#555">{esc(subtitle)}</text>']
    if not xs:
        parts.append(f'<text x="{width / 2}" y="{height / 2}" text-anchor="middle">no data</text>')
        parts.append("</svg>\n")
        return "\n".join(parts)
    xt = x_ticks or (log_ticks(min(xs), max(xs)) if x_log else linear_ticks(min(xs), max(xs)))
    xt = sorted(set(xt) | ({min(xs)} if min(xs) < min(xt) else set()) | ({max(xs)} if max(xs) > max(xt) else set()))
    yt = log_ticks(min(ys), max(ys)) if y_log else linear_ticks(min(ys), max(ys) * 1.05)
    ax = Axis(xt, left, width - right, x_log)
    ay = Axis(yt, height - bottom, plot_top, y_log)
    for t in yt:
        y = ay(t)
        parts.append(f'<line x1="{left}" y1="{y:.1f}" x2="{width - right}" y2="{y:.1f}" stroke="#e4e4e4"/>'
                     f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end" fill="#555">{esc(y_fmt(t))}</text>')
    for t in xt:
        x = ax(t)
        parts.append(f'<line x1="{x:.1f}" y1="{plot_top}" x2="{x:.1f}" y2="{height - bottom}" stroke="#f0f0f0"/>'
                     f'<text x="{x:.1f}" y="{height - bottom + 16}" text-anchor="middle" fill="#555">'
                     f'{esc(x_fmt(t))}</text>')
    parts.append(f'<line x1="{left}" y1="{height - bottom}" x2="{width - right}" y2="{height - bottom}" stroke="#333"/>'
                 f'<line x1="{left}" y1="{plot_top}" x2="{left}" y2="{height - bottom}" stroke="#333"/>')
    parts.append(f'<text x="{(left + width - right) / 2}" y="{height - 16}" text-anchor="middle">{esc(x_label)}</text>')
    parts.append(f'<text transform="translate(16 {(plot_top + height - bottom) / 2}) rotate(-90)" '
                 f'text-anchor="middle">{esc(y_label)}</text>')
    for i, (name, colour, pts, dashed) in enumerate(clean):
        ly = top - 8 + 18 * i
        dash = ' stroke-dasharray="6 4"' if dashed else ""
        parts.append(f'<line x1="{left}" y1="{ly}" x2="{left + 24}" y2="{ly}" stroke="{colour}" '
                     f'stroke-width="2.5"{dash}/>'
                     f'<text x="{left + 30}" y="{ly + 4}">{esc(name)}</text>')
        if not pts:
            continue
        path = " ".join(f"{ax(x):.1f},{ay(y):.1f}" for x, y in sorted(pts))
        parts.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2.5"{dash}/>')
        for x, y in sorted(pts):
            parts.append(f'<circle cx="{ax(x):.1f}" cy="{ay(y):.1f}" r="3.5" fill="{colour}">'
                         f'<title>{esc(name)}: {esc(x_fmt(x))}, {esc(y_fmt(y))}</title></circle>')
    parts.append("</svg>\n")
    return "\n".join(parts)


# ---------------------------------------------------------------------------------------------
# Keeping the sections of the report that the script does not write


def kept_sections(old_text, own_titles):
    """The "## " sections of an earlier report whose titles are not among `own_titles` (sections
    added by hand), in their order, each with its text up to the next "## " heading."""
    kept, current = [], None
    in_fence = False
    for line in old_text.splitlines(keepends=True):
        if line.startswith("```"):
            in_fence = not in_fence
        if not in_fence and line.startswith("## "):
            title = line[3:].strip()
            current = [line] if title not in own_titles else None
            if current is not None:
                kept.append(current)
            continue
        if current is not None:
            current.append(line)
    return ["".join(section).rstrip("\n") + "\n" for section in kept]
