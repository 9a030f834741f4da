// Every text the library writes into the status log, defined once. Texts
// carry their own line ends; one without "\r\n" runs on into the next. A
// host that reads the log (the command-line host) matches these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cddb::logtext {

// The title line of each command, logged when its request becomes current.
inline constexpr std::string_view kTitleWhom = "CDDB Whom\r\n";
inline constexpr std::string_view kTitleVer = "CDDB Ver\r\n";
inline constexpr std::string_view kTitleQuery = "CDDB Query\r\n";
inline constexpr std::string_view kTitleRead = "CDDB Read\r\n";
inline constexpr std::string_view kTitleMotd = "CDDB Motd\r\n";
inline constexpr std::string_view kTitleHelp = "CDDB Help\r\n";
inline constexpr std::string_view kTitleLscat = "CDDB Lscat\r\n";
inline constexpr std::string_view kTitleSites = "CDDB Sites\r\n";
inline constexpr std::string_view kTitleStat = "CDDB Stat\r\n";
inline constexpr std::string_view kTitleSubmit = "CDDB Submit\r\n";

// Progress of a transfer, in the order they normally come.
inline constexpr std::string_view kConnecting = "Connecting..."; // "Connected." completes the line
inline constexpr std::string_view kConnected = "Connected.\r\n";
inline constexpr std::string_view kSending = "Sending request...\r\n";
inline constexpr std::string_view kWaiting = "Waiting for the response...\r\n";
inline constexpr std::string_view kReceiving = "Receiving response...\r\n";
inline constexpr std::string_view kProcessing = "Processing response...\r\n";
inline constexpr std::string_view kClosed = "Connection closed.\r\n";

// Failures that carry an error code: the prefix, eight upper-case
// hexadecimal digits, then kCodeEnd.
inline constexpr std::string_view kClosedWithError = "Connection closed! (Error code: 0x";
inline constexpr std::string_view kConnectFailed = "Connection failed! (Error code: 0x";
inline constexpr std::string_view kReceiveFailed = "Error receiving data! (Error code: 0x";
inline constexpr std::string_view kSendFailed = "Error sending data! (Error code: 0x";
inline constexpr std::string_view kCodeEnd = ")\r\n";

inline std::string WithCode(std::string_view prefix, uint32_t code) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string line(prefix);
    for (int shift = 28; shift >= 0; shift -= 4) line += hex[(code >> shift) & 15];
    line += kCodeEnd;
    return line;
}

// Other failures.
inline constexpr std::string_view kSocketFailed = "Socket creation failed";
inline constexpr std::string_view kHttpParserError = "HTTP response parser error, rejected response follows:\r\n\r\n";
inline constexpr std::string_view kServerClosed = "<Remote server closed the connection>"; // an empty response
inline constexpr std::string_view kHttpError = "HTTP Error\r\n"; // the reason phrase follows as it came
inline constexpr std::string_view kWhomParserError = "Parser error -> invalid data";

} // namespace cddb::logtext
