// The command table: one constant row per CDDB command, read by the exported
// functions, the client thread's dispatcher and the reply handlers alike.
// Adding a command is a row here and its handler.
#pragma once

#include "base/log_text.h"
#include "base/results.h"
#include "cddb/discid.h"
#include "cddb/handlers.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace cddb {

// The request codes, thread messages of the client thread.
enum ClientMsg : uint32_t {
    ClientMsgWhom = 0x8000,
    ClientMsgVer = 0x8001,
    ClientMsgQuery = 0x8002,
    ClientMsgRead = 0x8003,
    ClientMsgMotd = 0x8004,
    ClientMsgHelp = 0x8005,
    ClientMsgLscat = 0x8006,
    ClientMsgSites = 0x8007,
    ClientMsgStat = 0x8008,
    ClientMsgSubmit = 0x8009,
};

// How a command reaches the server, and the command data (wParam) its
// request message carries.
enum class CommandForm {
    Plain,  // GET "?cmd=" words; no data
    Query,  // GET with the disc's offsets; a CddbQueryBlock
    Read,   // GET with category and disc id; a ReadArgsCopy
    Submit, // POST of an xmcd record; a CddbSubmitData
};

struct Command {
    uint32_t code;
    std::string_view title;  // the log's title line
    std::string_view words;  // the command after "cmd=", words joined by "+"
    CommandForm form;
    bool builtInServer;      // asked of the built-in server whatever the settings
    ReplyOutcome (*handle)(std::string_view reply);
    ResultKind result;       // what a success posts; released by FreeResult
};

inline constexpr Command kCommands[] = {
    {ClientMsgWhom, logtext::kTitleWhom, "whom", CommandForm::Plain, false, HandleWhomReply, ResultKind::Whom},
    {ClientMsgVer, logtext::kTitleVer, "ver", CommandForm::Plain, false, HandleVerReply, ResultKind::Text},
    {ClientMsgQuery, logtext::kTitleQuery, "cddb+query", CommandForm::Query, false, HandleQueryReply, ResultKind::Query},
    {ClientMsgRead, logtext::kTitleRead, "cddb+read", CommandForm::Read, false, HandleReadReply, ResultKind::Read},
    {ClientMsgMotd, logtext::kTitleMotd, "motd", CommandForm::Plain, false, HandleMotdReply, ResultKind::Text},
    {ClientMsgHelp, logtext::kTitleHelp, "help", CommandForm::Plain, false, HandleMotdReply, ResultKind::Text},
    {ClientMsgLscat, logtext::kTitleLscat, "cddb+lscat", CommandForm::Plain, false, HandleLscatReply, ResultKind::Text},
    {ClientMsgSites, logtext::kTitleSites, "sites", CommandForm::Plain, true, HandleSitesReply, ResultKind::Text},
    {ClientMsgStat, logtext::kTitleStat, "stat", CommandForm::Plain, false, HandleStatReply, ResultKind::Text},
    {ClientMsgSubmit, logtext::kTitleSubmit, "", CommandForm::Submit, false, HandleSubmitReply, ResultKind::None},
};

// The row of a request code; null for any other code.
const Command *FindCommand(uint32_t code);

// The command data of the Read and Submit forms.
struct ReadArgsCopy {
    std::string category;
    std::string discid;
};
struct CddbSubmitData {
    std::string headers; // the submission header block
    std::string xmcd;
};
// Frees the command data of a request message that is never handled.
void FreeCommandData(uint32_t code, uintptr_t data);

} // namespace cddb
