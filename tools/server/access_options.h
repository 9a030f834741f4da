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

class TomlOptionFile;

// After parsing: the rules in the order given on the command line; a kind
// (connecting, submitting) not given there takes the file's rules, keys in
// the file's order, each array in its order. The policy checked against
// db. The usage error, or nullopt.
std::optional<std::string> MakeAccessPolicy(const CLI::App &app, const AccessOptions &options, const std::string &db,
                                            AccessPolicy &policy, const TomlOptionFile *file = nullptr);

} // namespace cddb::server
