// What a person types into the search box, read into terms, and the FTS5
// match expression that finds them. No I/O: the parser and its output are
// tested and fuzzed alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cddb::server {

// A query longer than this is refused rather than cut: a cut word would
// find something else than was asked for.
constexpr std::size_t kMaxSearchQueryBytes = 256;
constexpr std::size_t kMaxSearchTerms = 16;

enum class SearchField { Any, Artist, Title, Track, Year, Genre, Category };

struct SearchTerm {
    SearchField field = SearchField::Any;
    std::string text;    // one word, or the words of a quoted phrase
    bool phrase = false; // quoted: the words in this order
    bool prefix = false; // the last word may go on ("harb" finds "Harbour")
    bool operator==(const SearchTerm &) const = default;
};

struct SearchQuery {
    std::vector<SearchTerm> terms;
};

// Why a query cannot be run, said to the person who typed it.
struct SearchQueryError {
    std::string message;
};

// Words separated by white space must all match; "a quoted phrase" matches
// as a phrase; artist: title: track: year: genre: category: restrict the word
// or phrase after them to one field. The last word is a prefix unless a space
// ends the query (it is still being typed) or it is a number, and so is any
// word ending in "*". Words with no letter or digit count for nothing.
std::optional<SearchQueryError> ParseSearchQuery(std::string_view text, SearchQuery &out);

// Letters the tokenizer's diacritic folding leaves alone because Unicode
// gives them no base letter (ø, æ, ß, ł, đ, þ, œ, ı), spelled as a person
// without them on the keyboard types them. Applied to the records indexed
// and to the words searched alike.
std::string FoldLetters(std::string_view text);

// The FTS5 expression of a parsed query over the columns SearchIndex makes.
// Every word goes in as an FTS5 string, so nothing typed is read as FTS5
// syntax; the tokenizer splits and folds it as it did the records.
// With headOnly the words of no field look in the artist and title only
// (the matches ranked first), fielded ones where their field says.
std::string Fts5MatchExpression(const SearchQuery &query, bool headOnly = false);

} // namespace cddb::server
