/*
 * Runs one table of endpoint lists through both ways of giving them to UpdaterBuilder, in the
 * configuration and through endpoints(), and expects the same verdict from each. One bad address
 * refuses the whole list, and the scheme's case does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell/updater.h"

namespace quenlo::shell {
namespace {

UpdaterConfig config(std::vector<std::string> endpoints) {
    return {.endpoints = std::move(endpoints), .pubkey = "", .current_version = "1.2.0"};
}

// Every address the updater may ask is HTTPS, whether the build's configuration or a later
// replacement names it.
TEST(UpdaterEndpoints, OnlyHttpsAddressesAreTaken) {
    struct Case {
        std::vector<std::string> endpoints;
        bool ok;
    } cases[] = {
        {{"https://updates.example/updates/latest.json"}, true},
        {{"HTTPS://updates.example/updates/latest.json"}, true},
        {{"http://updates.example/updates/latest.json"}, false},
        {{"https://a.example/latest.json", "http://b.example/latest.json"}, false},
        {{"ftp://updates.example/latest.json"}, false},
        {{"https://"}, false},
        {{"updates.example/latest.json"}, false},
        {{""}, false},
        {{}, false},  // nothing to ask
    };
    for (const auto& c : cases) {
        std::string shown;
        // Brackets make an empty address visible as "[]" in a failure, while an empty list prints
        // nothing.
        for (const auto& e : c.endpoints) shown += "[" + e + "]";
        EXPECT_EQ(UpdaterBuilder(config(c.endpoints)).build().has_value(), c.ok) << shown;
        // Starts from an accepted address, so a refusal can only come from the replacement.
        UpdaterBuilder replaced(config({"https://build.example/latest.json"}));
        const bool taken = replaced.endpoints(c.endpoints).has_value();
        // The refusal may come from endpoints() or from build(); either counts.
        EXPECT_EQ(taken && replaced.build().has_value(), c.ok) << shown;
    }
}

}  // namespace
}  // namespace quenlo::shell
