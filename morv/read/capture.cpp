#include "morv/read/capture.h"

#include <nlohmann/json.hpp>

namespace morv::read {

std::string json_text(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string capture_text(const ScreenCapture& c) {
    std::string out;
    for (const TextLine& l : c.history) {
        out += l.text;
        out += '\n';
    }
    std::size_t rows = c.lines.size();
    while (rows > 0 && c.lines[rows - 1].empty()) --rows;
    for (std::size_t i = 0; i < rows; ++i) {
        out += c.lines[i];
        out += '\n';
    }
    return out;
}

std::string capture_json(const ScreenCapture& c, bool with_history) {
    nlohmann::json lines = nlohmann::json::array();
    for (const TextLine& l : c.history) lines.push_back(l.text);
    for (const std::string& l : c.lines) lines.push_back(l);
    // Members in the order people read them; nlohmann sorts its own maps.
    std::string out = "{\"name\":" + json_text(c.name) + ",\"cols\":" + std::to_string(c.cols) +
                      ",\"rows\":" + std::to_string(c.rows) + ",\"cursor\":{\"row\":" + std::to_string(c.cursor_row) +
                      ",\"col\":" + std::to_string(c.cursor_col) + "},\"title\":" + json_text(c.title) +
                      ",\"alternate\":" + (c.alternate ? "true" : "false");
    if (with_history) out += ",\"history\":" + std::to_string(c.history.size());
    out += ",\"lines\":" + lines.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}\n";
    return out;
}

}  // namespace morv::read
