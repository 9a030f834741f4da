// The command line's access and submission options, turned into the
// server's access policy.
#pragma once

#include "access_rules.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace cddb::server {

struct AccessOptions {
    std::string submissions = "direct";
    std::string spool;
    std::vector<std::string> allow, deny, postAllow, postDeny;
    CLI::Option *allowOption = nullptr, *denyOption = nullptr, *postAllowOption = nullptr, *postDenyOption = nullptr;
};

void AddAccessOptions(CLI::App &app, AccessOptions &options);

// After parsing: the rules in the order given on the command line; those
// from the configuration file after them, its allow rules before its deny
// rules, each key's in the order of its array. The policy is checked
// against db. The usage error, or nullopt.
std::optional<std::string> MakeAccessPolicy(const CLI::App &app, const AccessOptions &options, const std::string &db,
                                            AccessPolicy &policy);

} // namespace cddb::server
