// Snippets: a short excerpt of a payload around the first match of a text query, optionally with
// the matched words marked "<strong>...</strong>". Highlighted output is HTML: the payload text
// in it is escaped, so a stored payload can never become markup. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "memory/text_index.h"

namespace zuruver::search {

// Case and accent folding of ASCII capitals and Latin-1 letters, one character for one.
char32_t fold_char(char32_t c);
std::string fold_str(std::string_view text);

// &, <, >, " and ' as character references.
void append_html_escaped(std::string& out, std::string_view text);

// `text` (escaped) with the plan's matches wrapped in the highlight marks. Overlapping phrase
// matches are merged into one mark.
std::string highlight_snippet(std::string_view text, const memory::TextQueryPlan& plan);

// Absent when the query has no words. Payloads of at most 120 bytes are used whole; longer ones
// are cut to a window from 48 bytes before the first term's match to 72 bytes after it, with
// "..." marking a cut end.
std::optional<std::string> generate_snippet_with_highlighting(std::string_view payload,
                                                              std::string_view text_query,
                                                              bool with_highlighting);

}  // namespace zuruver::search
