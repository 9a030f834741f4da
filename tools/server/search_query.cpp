// The search box's small language, read in one pass.
#include "search_query.h"

#include <array>
#include <utility>

namespace cddb::server {

namespace {

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// ASCII letters and digits, and every byte of a multi-byte character: the
// tokenizer decides about those, and a word it finds empty is harmless.
bool CountsForSomething(std::string_view word) {
    for (char c : word) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z')) return true;
    }
    return false;
}

std::size_t Characters(std::string_view utf8) {
    std::size_t n = 0;
    for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

bool AllDigits(std::string_view word) {
    for (char c : word)
        if (c < '0' || c > '9') return false;
    return true;
}

constexpr std::array<std::pair<std::string_view, SearchField>, 6> kFieldNames = {{
    {"artist", SearchField::Artist},
    {"title", SearchField::Title},
    {"track", SearchField::Track},
    {"year", SearchField::Year},
    {"genre", SearchField::Genre},
    {"category", SearchField::Category},
}};

// "artist:" in any case at the start of a word.
std::optional<std::pair<SearchField, std::size_t>> FieldAt(std::string_view text) {
    for (const auto &[name, field] : kFieldNames) {
        if (text.size() <= name.size() || text[name.size()] != ':') continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = static_cast<char>(text[i] | 0x20) == name[i];
        if (same) return std::pair{field, name.size() + 1};
    }
    return std::nullopt;
}

// The columns of the index (SearchIndex) each field looks in.
std::string_view ColumnsOf(SearchField field) {
    switch (field) {
    case SearchField::Any: break;
    case SearchField::Artist: return "{artist tartist}";
    case SearchField::Title: return "{title}";
    case SearchField::Track: return "{track}";
    case SearchField::Year: return "{year}";
    case SearchField::Genre: return "{genre}";
    case SearchField::Category: return "{category}";
    }
    return {};
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kFolds = {{
    {"\u00d8", "O"},  {"\u00f8", "o"},  {"\u00c6", "AE"}, {"\u00e6", "ae"}, {"\u00df", "ss"}, {"\u1e9e", "SS"},
    {"\u0141", "L"},  {"\u0142", "l"},  {"\u0110", "D"},  {"\u0111", "d"},  {"\u00d0", "D"},  {"\u00f0", "d"},
    {"\u00de", "TH"}, {"\u00fe", "th"}, {"\u0152", "OE"}, {"\u0153", "oe"}, {"\u0131", "i"},  {"\u0127", "h"},
}};

void AppendFts5String(std::string &out, std::string_view text) {
    out += '"';
    for (char c : FoldLetters(text)) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

} // namespace

std::string FoldLetters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool folded = false;
        if (static_cast<unsigned char>(text[i]) >= 0xC0)
            for (const auto &[from, to] : kFolds)
                if (text.substr(i).starts_with(from)) {
                    out += to;
                    i += from.size();
                    folded = true;
                    break;
                }
        if (!folded) out += text[i++];
    }
    return out;
}

std::optional<SearchQueryError> ParseSearchQuery(std::string_view text, SearchQuery &out) {
    out = SearchQuery{};
    if (text.size() > kMaxSearchQueryBytes)
        return SearchQueryError{"The query is longer than " + std::to_string(kMaxSearchQueryBytes) + " bytes."};
    std::size_t i = 0;
    while (i < text.size()) {
        if (Space(text[i])) {
            ++i;
            continue;
        }
        SearchTerm term;
        if (auto field = FieldAt(text.substr(i))) {
            term.field = field->first;
            i += field->second;
        }
        if (i < text.size() && text[i] == '"') {
            // A phrase runs to its closing quote, or to the end when none.
            const std::size_t close = text.find('"', i + 1);
            const std::size_t end = close == std::string_view::npos ? text.size() : close;
            term.text = std::string(text.substr(i + 1, end - i - 1));
            term.phrase = true;
            i = close == std::string_view::npos ? text.size() : close + 1;
            if (i < text.size() && text[i] == '*') {
                term.prefix = true;
                ++i;
            }
        } else {
            const std::size_t start = i;
            while (i < text.size() && !Space(text[i])) ++i;
            term.text = std::string(text.substr(start, i - start));
            while (!term.text.empty() && term.text.back() == '*') {
                term.text.pop_back();
                term.prefix = true;
            }
            // Still being typed: the last word, with nothing after it. A
            // number is taken whole (a year, a volume): "3" is not "30", and
            // a short one would stand for most of the index.
            if (i == text.size() && !AllDigits(term.text)) term.prefix = true;
        }
        if (!CountsForSomething(term.text)) continue;
        if (out.terms.size() == kMaxSearchTerms)
            return SearchQueryError{"The query has more than " + std::to_string(kMaxSearchTerms) + " words."};
        out.terms.push_back(std::move(term));
    }
    return std::nullopt;
}

std::string Fts5MatchExpression(const SearchQuery &query, bool headOnly) {
    std::string out;
    for (const SearchTerm &t : query.terms) {
        if (!out.empty()) out += " AND ";
        if (t.field != SearchField::Any) {
            out += ColumnsOf(t.field);
            out += " : ";
        } else if (headOnly && !(t.prefix && Characters(FoldLetters(t.text)) <= 1)) {
            // A one-letter prefix stays free: under a column filter FTS5
            // no longer reads it from its prefix index but merges every term.
            out += "{artist title tartist} : ";
        }
        AppendFts5String(out, t.text);
        if (t.prefix) out += " *";
    }
    return out;
}

} // namespace cddb::server
