// The commands of the cddb.cgi script: from its cmd, hello and proto fields
// to the reply text.
#pragma once

#include "access_rules.h"
#include "database.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::server {

constexpr int kMaxProtocolLevel = 6;

struct CgiFields {
    std::optional<std::string> cmd;   // words separated by spaces, "+" already decoded
    std::optional<std::string> hello; // "user host client version"
    std::optional<std::string> proto; // absent means level 1
};

struct CgiReply {
    std::string body;  // CR LF line ends, in the charset below
    bool utf8 = false; // level 6; ISO-8859-1 below it
};

enum class Interface { Http, Cddbp };

struct Operations;

struct ServerStatus {
    std::size_t currentUsers = 1;
    std::size_t maxUsers = 1;
    Interface interface = Interface::Http;
    std::string hostName = "localhost"; // as the quit reply names it
    const Operations *operations = nullptr; // the counters, for /metrics
    const AccessPolicy *access = nullptr;   // the submission policy; null: direct
    std::optional<IpBytes> peer;            // the client's address, when known
    // Set by a caller that must not wait for the disk (an event loop): a
    // command that would have to sets it instead, and its reply is not
    // used. Such a command changes no state before it looks.
    bool *wouldWait = nullptr;
};

// words: those of fields.cmd, when split already.
CgiReply RunCgiCommand(const Database &db, const CgiFields &fields, const ServerStatus &status = {},
                       const std::vector<std::string> *words = nullptr);

// One command of either interface, split into words, at level; proto may
// change level. The reply is UTF-8 with CR LF line ends.
std::string RunCommand(const Database &db, const std::vector<std::string> &words, int &level,
                       const ServerStatus &status);

// The words of a command, for its handler.
struct CommandCall {
    const Database &db;
    const std::vector<std::string> &words;
    int &level;
    const ServerStatus &status;
};

// One row of the server's command table, read by the command runner, the
// line protocol's handshake check and the network's choice of thread.
struct CommandSpec {
    std::string_view verb;
    std::string_view sub; // empty: a command of one word
    // Words the command takes, its own included; outside them it is a
    // syntax error.
    std::size_t minWords, maxWords;
    bool readsDatabase;  // may wait for the disk (records, the index)
    bool needsHandshake; // the line protocol answers it only after hello
    bool endsSession;    // its success reply closes a line protocol session
    // Null: a command of the line protocol's session itself (hello), which
    // the shared runner does not know.
    std::string (*handler)(const CommandCall &call);
};

// The row of the command in words, in any case; null when there is none.
const CommandSpec *FindCommand(const std::vector<std::string> &words);

// Whether a command reads the database (records, side files, the index),
// which may wait for the disk; the others are answered from memory.
bool CommandReadsDatabase(const std::vector<std::string> &words);
// Whether a command is a well-formed query without an exact match, which
// goes on to the inexact search: the one command whose cost grows with the
// database. Reads the index, never a record.
bool QueryNeedsInexactSearch(const Database &db, const std::vector<std::string> &words);

// Words separated by spaces or tabs.
std::vector<std::string> Words(std::string_view text);
// A well-formed hello: four words, no control bytes.
bool WellFormedHello(std::string_view hello);

} // namespace cddb::server
