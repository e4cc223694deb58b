// What the "gen-encoding" events of one generation must show: the stages in their order (stretch,
// mark, encode), each from its start to its end, and a share that starts at 0, never goes back and
// ends at 1.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quenlo {

struct EncodingSeen {
    std::map<std::string, int> by_stage;  // events of each stage
    double largest_step = 0;  // the largest rise of the share from one event to the next
};

// Checks the "gen-encoding" events among `events` and counts them.
inline EncodingSeen check_gen_encoding(
    const std::vector<std::pair<std::string, std::string>>& events) {
    EncodingSeen seen;
    const std::vector<std::string> order = {"stretch", "mark", "encode"};
    std::size_t at = 0;
    double last = -1;
    for (const auto& [name, payload] : events) {
        if (name != "gen-encoding") continue;
        const auto p = nlohmann::json::parse(payload);
        const std::string stage = p["stage"].get<std::string>();
        while (at < order.size() && order[at] != stage) ++at;
        EXPECT_LT(at, order.size()) << "a stage out of its order: " << payload;
        const double share = p["share"].get<double>();
        if (last < 0) {
            EXPECT_EQ(share, 0.0) << payload;
        } else {
            EXPECT_GE(share, last) << payload;
            seen.largest_step = std::max(seen.largest_step, share - last);
        }
        last = share;
        ++seen.by_stage[stage];
    }
    EXPECT_EQ(last, 1.0);
    for (const auto& stage : order) EXPECT_GE(seen.by_stage[stage], 2) << stage;
    return seen;
}

}  // namespace quenlo
