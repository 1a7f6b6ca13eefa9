/*
 * Turns port rows into the text lines of zelsim's tables. RenderTable drops columns by their drop
 * rank until the rest fit the width, widens number columns to their longest cell, and formats a
 * header line and one line per row through Cell. The column lists kView and kSummary, returned by
 * ViewColumns and SummaryColumns, decide what each table shows. The view shortens counts with
 * Count, while the summary writes them whole.
 */
#include "tools/zelsim/table.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace zelsim {
namespace {

std::string Whole(uint64_t n) {
    return std::to_string(n);
}

const std::vector<Column> kView = {
    {"port", 6, false, 0, [](const PortRow& r) { return r.name; }},
    {"line", 16, false, 0, [](const PortRow& r) { return r.line; }},
    {"wire", 11, false, 0, [](const PortRow& r) { return r.wire; }},
    {"terminal", 10, false, 0, [](const PortRow& r) { return r.terminal; }},
    {"in", 7, true, 0, [](const PortRow& r) { return Count(r.in); }},
    {"out", 7, true, 0, [](const PortRow& r) { return Count(r.out); }},
    {"lost", 7, true, 0, [](const PortRow& r) { return Count(r.lost); }},
    {"errors", 6, true, 0, [](const PortRow& r) { return Count(r.Errors()); }},
    {"overrun", 7, true, 1, [](const PortRow& r) { return Count(r.overruns); }},
    {"unread", 7, true, 1, [](const PortRow& r) { return Count(r.unread); }},
    {"held", 9, false, 2, [](const PortRow& r) { return r.held; }},
    {"modem lines", 22, false, 3, [](const PortRow& r) { return r.modem; }},
    {"clients", 7, true, 4, [](const PortRow& r) { return Count(r.clients); }},
    {"refused", 7, true, 4, [](const PortRow& r) { return Count(r.refused); }},
};

const std::vector<Column> kSummary = {
    {"port", 6, false, 0, [](const PortRow& r) { return r.name; }},
    {"in", 11, true, 0, [](const PortRow& r) { return Whole(r.in); }},
    {"out", 11, true, 0, [](const PortRow& r) { return Whole(r.out); }},
    {"overrun", 8, true, 0, [](const PortRow& r) { return Whole(r.overruns); }},
    {"parity", 7, true, 0, [](const PortRow& r) { return Whole(r.parity); }},
    {"framing", 8, true, 0, [](const PortRow& r) { return Whole(r.framing); }},
    {"break", 6, true, 0, [](const PortRow& r) { return Whole(r.breaks); }},
    {"unread", 8, true, 0, [](const PortRow& r) { return Whole(r.unread); }},
    {"rxover", 7, true, 0, [](const PortRow& r) { return Whole(r.rxOverflows); }},
    {"lost", 10, true, 0, [](const PortRow& r) { return Whole(r.lost); }},
};

// Text is cut at the column's width; a number widens its column instead.
std::string Cell(const Column& c, size_t width, const std::string& text) {
    // Text cells are cut to the width and padded on the right. Number cells are never cut, because
    // RenderTable has already widened their column to the longest cell; they are padded on the
    // left.
    std::string cell = c.number ? text : text.substr(0, width);
    std::string pad(width - std::min(width, cell.size()), ' ');
    return c.number ? pad + cell : cell + pad;
}

}  // namespace

std::string Count(uint64_t n) {
    // Up to 9,999,999 the plain digits fit in seven characters. Above that, the value is scaled to
    // millions and then by thousands, up to the last unit. For example, 12,345,678 gives 12.35M,
    // and 123,456,789,012 is scaled once from 123456.8M to 123.5G.
    if (n < 10'000'000) return std::to_string(n);
    static constexpr const char* kUnits[] = {"M", "G", "T", "P", "E"};
    double v = static_cast<double>(n) / 1e6;
    size_t unit = 0;
    while (v >= 1000 && unit + 1 < std::size(kUnits)) {
        v /= 1000;
        ++unit;
    }
    char text[16];
    // Two decimals below 100 and one from 100 up keep the text within seven characters, for
    // example 99.99M or 999.9G.
    std::snprintf(text, sizeof text, v < 100 ? "%.2f%s" : "%.1f%s", v, kUnits[unit]);
    return text;
}

std::vector<std::string> RenderTable(const std::vector<Column>& columns,
                                     const std::vector<PortRow>& rows, size_t width) {
    std::vector<const Column*> shown;
    for (const Column& c : columns) shown.push_back(&c);
    // The width of the shown columns with one space between neighbours.
    auto total = [&] {
        size_t n = 0;
        for (const Column* c : shown) n += c->width + (n == 0 ? 0 : 1);
        return n;
    };
    // Each pass removes the column with the highest drop rank; on a tie the later one goes,
    // because of the >=. The view's 14 columns take 142 characters. At a width of 80, refused,
    // clients, modem lines, held, unread and overrun go in that order, leaving 77.
    while (width != 0 && total() > width) {
        auto highest = shown.end();
        for (auto it = shown.begin(); it != shown.end(); ++it) {
            if ((*it)->drop > 0 && (highest == shown.end() || (*it)->drop >= (*highest)->drop))
                highest = it;
        }
        // Once only drop-0 columns are left, the loop stops even if they are still wider than the
        // width.
        if (highest == shown.end()) break;  // the rest is cut at the terminal's edge
        shown.erase(highest);
    }
    std::vector<size_t> widths;
    for (const Column* c : shown) {
        size_t w = c->width;
        // Only number columns grow to their widest cell, which is what lets Cell leave numbers
        // uncut.
        if (c->number) {
            for (const PortRow& r : rows) w = std::max(w, c->cell(r).size());
        }
        widths.push_back(w);
    }
    std::vector<std::string> out;
    auto line = [&](auto text) {
        std::string l;
        for (size_t i = 0; i < shown.size(); ++i)
            l += (i == 0 ? "" : " ") + Cell(*shown[i], widths[i], text(*shown[i]));
        while (!l.empty() && l.back() == ' ') l.pop_back();
        out.push_back(l);
    };
    line([](const Column& c) { return std::string(c.header); });
    for (const PortRow& r : rows) line([&](const Column& c) { return c.cell(r); });
    return out;
}

const std::vector<Column>& ViewColumns() {
    return kView;
}

const std::vector<Column>& SummaryColumns() {
    return kSummary;
}

}  // namespace zelsim
