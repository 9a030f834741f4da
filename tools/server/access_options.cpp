// Access options: CLI11 keeps each option's values apart, so the order
// across --allow and --deny is taken from the parse order of the command
// line.
#include "access_options.h"

#include <filesystem>
#include <utility>

namespace cddb::server {

void AddAccessOptions(CLI::App &app, AccessOptions &o) {
    app.add_option("--submissions", o.submissions,
                   "What becomes of a submission: direct (stored at once), spool (kept in --spool for review) or off")
        ->check(CLI::IsMember({"direct", "spool", "off"}))
        ->capture_default_str();
    app.add_option("--spool", o.spool, "Review folder of spooled submissions, outside the database")
        ->check(CLI::ExistingDirectory);
    const auto rule = [&](const char *name, std::vector<std::string> &values, const char *what) {
        return app.add_option(name, values, what)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    };
    o.allowOption = rule("--allow", o.allow, "Let this address or network (CIDR) connect; repeatable, in order");
    o.denyOption = rule("--deny", o.deny, "Refuse connections from this address or network (CIDR)");
    o.postAllowOption = rule("--post-allow", o.postAllow, "Take submissions from this address or network (CIDR)");
    o.postDenyOption = rule("--post-deny", o.postDeny, "Refuse submissions from this address or network (CIDR)");
}

std::optional<std::string> MakeAccessPolicy(const CLI::App &app, const AccessOptions &o, const std::string &db,
                                            AccessPolicy &policy) {
    struct Source {
        const std::vector<std::string> &values;
        AccessList &list;
        bool allow;
        std::size_t next = 0;
    };
    std::vector<std::pair<const CLI::Option *, Source>> sources = {
        {o.allowOption, {o.allow, policy.connect, true}},
        {o.denyOption, {o.deny, policy.connect, false}},
        {o.postAllowOption, {o.postAllow, policy.post, true}},
        {o.postDenyOption, {o.postDeny, policy.post, false}},
    };
    std::optional<std::string> error;
    const auto add = [&](const CLI::Option *option, Source &s) {
        const std::string &text = s.values[s.next++];
        std::string why;
        const auto net = ParseNetwork(text, &why);
        if (!net) {
            if (!error) error = option->get_name() + " " + text + ": " + why;
            return;
        }
        s.list.Add(s.allow, *net);
    };
    for (const CLI::Option *option : app.parse_order())
        for (auto &[o2, source] : sources)
            if (o2 == option && source.next < source.values.size()) add(option, source);
    // Values the command line did not give come from the configuration
    // file, whose keys have no order: its allow rules before its deny rules.
    for (auto &[option, source] : sources)
        while (source.next < source.values.size()) add(option, source);
    if (error) return error;

    policy.submissions = *ParseSubmissionPolicy(o.submissions);
    if (policy.submissions == SubmissionPolicy::Spool) {
        if (o.spool.empty()) return std::string("--submissions spool needs --spool DIR");
        // Inside the database a spooled record could be taken for a stored one.
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path spool = fs::weakly_canonical(o.spool, ec), root = fs::weakly_canonical(db, ec);
        const auto [end, _] = std::mismatch(root.begin(), root.end(), spool.begin(), spool.end());
        if (end == root.end()) return "--spool " + o.spool + " lies inside the database folder " + db;
        policy.spool = spool.string();
    }
    return std::nullopt;
}

} // namespace cddb::server
