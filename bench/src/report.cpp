#include "report.h"

#include <algorithm>
#include <cstdio>

namespace bench {

namespace {

std::string format_value(const Cell& c, int precision) {
    if (!c.value) return c.note.empty() ? "-" : c.note;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f%s", precision, *c.value, c.note.c_str());
    return buf;
}

std::string format_ratio(const Cell* peer, const Cell* ref) {
    if (!peer || !ref || !peer->value || !ref->value) return "-";
    if (!peer->comparable || !ref->comparable) return "n/c";
    if (*ref->value <= 0.0) return *peer->value <= 0.0 ? "=" : "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2fx", *peer->value / *ref->value);
    return buf;
}

}  // namespace

Row& Report::row(const std::string& label, int precision) {
    for (Row& r : rows_) {
        if (r.label == label) return r;
    }
    rows_.push_back(Row{label, precision, {}});
    return rows_.back();
}

void Report::print() const {
    std::vector<std::string> header = {"measure (lower is better)"};
    for (const auto& p : peers_) header.push_back(p);
    const std::vector<std::string>& others = compared_;
    for (const auto& p : others) header.push_back(p + "/" + reference_);

    std::vector<std::vector<std::string>> lines = {header};
    for (const Row& r : rows_) {
        std::vector<std::string> line = {r.label};
        auto find = [&](const std::string& p) -> const Cell* {
            auto it = r.cells.find(p);
            return it == r.cells.end() ? nullptr : &it->second;
        };
        for (const auto& p : peers_) {
            const Cell* c = find(p);
            line.push_back(c ? format_value(*c, r.precision) : "-");
        }
        for (const auto& p : others) line.push_back(format_ratio(find(p), find(reference_)));
        lines.push_back(std::move(line));
    }

    std::vector<std::size_t> width(header.size(), 0);
    for (const auto& line : lines) {
        for (std::size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], line[i].size());
    }
    auto print_line = [&](const std::vector<std::string>& line) {
        std::string out;
        for (std::size_t i = 0; i < line.size(); ++i) {
            std::string pad(width[i] - line[i].size(), ' ');
            out += i == 0 ? line[i] + pad : "  " + pad + line[i];
        }
        std::printf("%s\n", out.c_str());
    };
    print_line(lines[0]);
    std::size_t total = 0;
    for (std::size_t w : width) total += w + 2;
    std::printf("%s\n", std::string(total - 2, '-').c_str());
    for (std::size_t i = 1; i < lines.size(); ++i) print_line(lines[i]);
    if (!footnotes_.empty()) std::printf("\n");
    for (const auto& f : footnotes_) std::printf("%s\n", f.c_str());
}

}  // namespace bench
