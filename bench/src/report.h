// The results table: one row per measure, one column per peer, and the ratio
// peer / morv for every other peer. Every measure is "lower is better", so a
// ratio above 1 means morv does better.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct Cell {
    std::optional<double> value;
    std::string note;  // why there is no value, or a footnote mark
    bool comparable = true;
};

struct Row {
    std::string label;
    int precision = 2;
    std::map<std::string, Cell> cells;  // by peer name
};

class Report {
public:
    // Ratios are printed for the peers in compared, each against reference.
    Report(std::vector<std::string> peers, std::vector<std::string> compared, std::string reference)
        : peers_(std::move(peers)), compared_(std::move(compared)), reference_(std::move(reference)) {}

    Row& row(const std::string& label, int precision);
    void footnote(std::string text) { footnotes_.push_back(std::move(text)); }
    void print() const;

private:
    std::vector<std::string> peers_, compared_;
    std::string reference_;
    std::vector<Row> rows_;
    std::vector<std::string> footnotes_;
};

}  // namespace bench
