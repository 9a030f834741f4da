// Access options: CLI11 keeps each option's values apart, so the order
// across --allow and --deny is taken from the parse order of the command
// line, and from the lines of the configuration file.
#include "access_options.h"

#include "config_file.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unistd.h>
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
                                            AccessPolicy &policy, const TomlOptionFile *file) {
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
    bool givenHere[2] = {false, false}; // connecting, submitting
    for (const CLI::Option *option : app.parse_order())
        for (auto &[candidate, s] : sources)
            if (candidate == option && s.next < s.values.size()) {
                givenHere[&s.list == &policy.connect ? 0 : 1] = true;
                add(option, s);
            }
    // The rest came from the file: keys in the file's order (toml++ sorts
    // its tables, so the order is taken from their lines), each array in its
    // order. The command line's rules of a kind replace the file's of that
    // kind, since a list in order is one setting.
    std::vector<std::pair<const CLI::Option *, Source *>> rest;
    for (auto &[option, s] : sources)
        if (!givenHere[&s.list == &policy.connect ? 0 : 1] && s.next < s.values.size()) rest.emplace_back(option, &s);
    const auto line = [&](const CLI::Option *o) { return file ? file->LineOf(o->get_lnames().front()) : 0; };
    std::stable_sort(rest.begin(), rest.end(), [&](const auto &a, const auto &b) { return line(a.first) < line(b.first); });
    for (auto &[option, s] : rest)
        while (s->next < s->values.size()) add(option, *s);
    if (error) return error;

    policy.submissions = *ParseSubmissionPolicy(o.submissions);
    if (policy.submissions == SubmissionPolicy::Spool) {
        if (o.spool.empty()) return std::string("--submissions spool needs --spool DIR");
        // Inside the database a spooled record could be taken for a stored one.
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path spool = fs::weakly_canonical(o.spool, ec), root = fs::weakly_canonical(db, ec);
        // Compared by elements: "/srv/db/" holds "/srv/db/x" as "/srv/db" does.
        const fs::path relative = spool.lexically_relative(root);
        if (!relative.empty() && *relative.begin() != "..") return "--spool " + o.spool + " lies inside the database folder " + db;
        // Else every submission would fail with a server error.
        if (::access(spool.c_str(), W_OK | X_OK) != 0)
            return "--spool " + o.spool + ": " + std::error_code(errno, std::generic_category()).message();
        policy.spool = spool.string();
    }
    return std::nullopt;
}

} // namespace cddb::server
