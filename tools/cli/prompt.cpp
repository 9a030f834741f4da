// The terminal prompt: one line read with a bounded wait, so that a signal
// or a walk-away ends it.
#include "prompt.h"

#include "signals.h"
#include "text.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace cddb::cli {

namespace {

// Shows a numbered list of matches on standard error and turns the user's answer into an index.
// AskWhichMatch prints the list, then repeats ReadLine and ReadChoice until an answer is usable;
// when no line comes, it takes the first match. ReadLine polls in short steps, so that a pending
// signal is noticed between them.
void Say(const std::string &text) {
    const std::string safe = TerminalSafe(text);
    if (::write(STDERR_FILENO, safe.data(), safe.size()) < 0) {}
}

// One line from standard input; nullopt at its end, on a signal or when the
// bound passes.
std::optional<std::string> ReadLine() {
    std::string line;
    // Each silent poll lasts 100 ms, so 6000 of them make ten minutes; typed bytes neither count
    // nor reset the total.
    for (int waited = 0; waited < 600 * 10;) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (PendingSignal()) return std::nullopt;
        if (ready < 0 && errno != EINTR) return std::nullopt;
        if (ready <= 0) {
            ++waited;
            continue;
        }
        // Reading one byte at a time leaves input after the line end for a later read.
        char c;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // A last line without a line end still counts as an answer when input ends.
        if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

} // namespace

bool AtTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1; }

bool ReadChoice(const std::string &answer, std::size_t count, std::optional<std::size_t> &choice) {
    std::string a = answer;
    while (!a.empty() && (a.back() == ' ' || a.back() == '\r' || a.back() == '\t')) a.pop_back();
    while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.erase(0, 1);
    if (a.empty()) {
        choice = 0;
        return true;
    }
    if (a == "a" || a == "all") {
        choice.reset();
        return true;
    }
    // Three digits at most keep stoul from overflowing. With a count of 12, "12" gives index 11,
    // while "0" and "13" are refused below.
    if (a.size() > 3 || a.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::size_t n = std::stoul(a);
    if (n < 1 || n > count) return false;
    choice = n - 1;
    return true;
}

std::optional<std::size_t> AskWhichMatch(const std::string &list, std::size_t count) {
    std::string numbered;
    std::size_t n = 0, start = 0;
    while (start < list.size()) {
        std::size_t end = list.find('\n', start);
        if (end == std::string::npos) end = list.size();
        numbered += "  " + std::to_string(++n) + ") " + list.substr(start, end - start) + "\n";
        start = end + 1;
    }
    Say(std::to_string(count) + " matches:\n" + numbered);
    for (;;) {
        Say("Read which? [1-" + std::to_string(count) + ", Enter for 1, a for all] ");
        const std::optional<std::string> answer = ReadLine();
        if (!answer) {
            Say("\n");
            return 0;
        }
        std::optional<std::size_t> choice;
        if (ReadChoice(*answer, count, choice)) return choice;
    }
}

} // namespace cddb::cli
