#include "agent/base/features.h"

#include <string>
#include <string_view>

namespace morv {

namespace {

struct Feature {
    const char* word;  // as clients match it; never reused for another meaning
    bool built;        // whether this build has it
};

constexpr Feature kFeatures[] = {
    // "attach" with "tail": only the end of the log, with the modes before it.
    {"tail", true},
    // A newer executable takes the running daemon over in place.
    {"upgrade", true},
    // Session traffic over authenticated datagrams, endpoint handed out on
    // the relay's connection.
    {"udp", MORV_DATAGRAM != 0},
};

// The built words between open and close, each with quote around it and sep
// between two of them.
std::string join(std::string_view open, std::string_view sep, std::string_view quote, std::string_view close) {
    std::string out(open);
    bool first = true;
    for (const Feature& f : kFeatures) {
        if (!f.built) continue;
        if (!first) out.append(sep);
        out.append(quote).append(f.word).append(quote);
        first = false;
    }
    out.append(close);
    return out;
}

}  // namespace

const char* feature_words() noexcept {
    static const std::string words = join("", " ", "", "");
    return words.c_str();
}

const char* feature_json() noexcept {
    static const std::string json = join("[", ",", "\"", "]");
    return json.c_str();
}

}  // namespace morv
