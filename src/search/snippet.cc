/*
 * Cuts a short excerpt out of a payload around one query term and, on request, wraps matches in
 * strong tags. The query becomes a plan of terms and phrases, the window is chosen with a folded
 * copy, and the highlighter then runs on the trimmed window, so only matches inside it are marked.
 * Without phrases, terms match anywhere, even inside longer words; with phrases, matching goes by
 * whole ASCII tokens. Comparison uses folded text, but the output is sliced from the original,
 * which keeps its case and accents.
 */
#include "search/snippet.h"

#include <algorithm>
#include <set>
#include <vector>

#include "memory/unicode.h"
#include "search/lexical.h"

namespace zuruver::search {

using memory::append_utf8;
using memory::is_white_space;
using memory::next_utf8;

// Folds ASCII capitals and accented Latin-1 letters to plain lower case, one code point in and one
// out, which lets highlight_words compare position by position. Letters without a case below, such
// as ß and Æ, come back unchanged.
char32_t fold_char(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  if (c < 0xC0 || c > 0xFF) return c;
  switch (c) {
    case U'À':
    case U'Á':
    case U'Â':
    case U'Ã':
    case U'Ä':
    case U'Å':
    case U'à':
    case U'á':
    case U'â':
    case U'ã':
    case U'ä':
    case U'å':
      return U'a';
    case U'Ç':
    case U'ç':
      return U'c';
    case U'È':
    case U'É':
    case U'Ê':
    case U'Ë':
    case U'è':
    case U'é':
    case U'ê':
    case U'ë':
      return U'e';
    case U'Ì':
    case U'Í':
    case U'Î':
    case U'Ï':
    case U'ì':
    case U'í':
    case U'î':
    case U'ï':
      return U'i';
    case U'Ñ':
    case U'ñ':
      return U'n';
    case U'Ò':
    case U'Ó':
    case U'Ô':
    case U'Õ':
    case U'Ö':
    case U'Ø':
    case U'ò':
    case U'ó':
    case U'ô':
    case U'õ':
    case U'ö':
    case U'ø':
      return U'o';
    case U'Ù':
    case U'Ú':
    case U'Û':
    case U'Ü':
    case U'ù':
    case U'ú':
    case U'û':
    case U'ü':
      return U'u';
    case U'Ý':
    case U'ý':
    case U'ÿ':
      return U'y';
    default:
      return c;
  }
}

std::string fold_str(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) append_utf8(out, fold_char(next_utf8(text, pos)));
  return out;
}

// Works on single bytes: those of multi-byte UTF-8 characters are 0x80 or above, so they never
// equal an escaped character and pass through whole.
void append_html_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
}

namespace {

constexpr std::string_view kOpen = "<strong>";
constexpr std::string_view kClose = "</strong>";

// One decoded character with its byte range [begin, end) in the source, so that a match on code
// points can be cut from the original bytes.
struct Char {
  std::size_t begin;
  std::size_t end;
  char32_t c;
};

std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t at = pos;
    char32_t c = next_utf8(text, pos);
    out.push_back({at, pos, c});
  }
  return out;
}

std::vector<char32_t> folded_chars(std::string_view word) {
  std::vector<char32_t> out;
  for (std::size_t pos = 0; pos < word.size();) out.push_back(fold_char(next_utf8(word, pos)));
  return out;
}

std::string highlight_words(std::string_view text, const memory::TextQueryPlan& plan) {
  std::vector<std::vector<char32_t>> words;
  for (const auto& t : plan.terms) {
    auto f = folded_chars(t);
    // An empty word would match everywhere without advancing i, and the loop below would not end.
    if (!f.empty()) words.push_back(std::move(f));
  }
  std::vector<Char> cs = chars_of(text);
  std::string out;
  std::size_t i = 0;
  while (i < cs.size()) {
    bool matched = false;
    // The first word that fits wins, not the longest: with "car" before "carpet", only the first
    // three letters of "carpet" are marked.
    for (const auto& w : words) {
      if (i + w.size() > cs.size()) continue;
      bool eq = true;
      for (std::size_t j = 0; j < w.size() && eq; ++j) eq = fold_char(cs[i + j].c) == w[j];
      if (!eq) continue;
      out += kOpen;
      append_html_escaped(out, text.substr(cs[i].begin, cs[i + w.size() - 1].end - cs[i].begin));
      out += kClose;
      i += w.size();
      matched = true;
      break;
    }
    if (!matched) {
      append_html_escaped(out, text.substr(cs[i].begin, cs[i].end - cs[i].begin));
      ++i;
    }
  }
  return out;
}

struct Piece {
  std::size_t begin;
  std::size_t end;
  std::string folded;
};

// An accented letter ends a token: "café 9" is cut into "caf" and "9".
bool is_token_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// The payload's words as the text index cuts them (runs of ASCII letters and digits), so that
// phrases of index tokens are found whatever punctuation surrounds them.
std::vector<Piece> pieces_of(std::string_view text) {
  std::vector<Piece> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t at = pos;
    char32_t c = next_utf8(text, pos);
    if (!is_token_char(c)) {
      if (start != std::string_view::npos) {
        out.push_back({start, at, fold_str(text.substr(start, at - start))});
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) {
    out.push_back({start, text.size(), fold_str(text.substr(start))});
  }
  return out;
}

std::string highlight_phrases(std::string_view text, const memory::TextQueryPlan& plan) {
  std::vector<Piece> pieces = pieces_of(text);
  struct Range {
    std::size_t first;
    std::size_t last;  // exclusive piece index
  };
  std::vector<Range> ranges;
  std::set<std::string> phrase_words;
  for (const auto& phrase : plan.phrases) {
    std::vector<std::string> folded;
    for (const auto& w : phrase) {
      folded.push_back(fold_str(w));
      // Kept unfolded because the terms are compared with it unfolded below. A term that belongs
      // to a phrase is not marked on its own.
      phrase_words.insert(w);
    }
    const std::size_t n = folded.size();
    if (n == 0 || n > pieces.size()) continue;
    for (std::size_t i = 0; i + n <= pieces.size(); ++i) {
      bool eq = true;
      for (std::size_t j = 0; j < n && eq; ++j) eq = pieces[i + j].folded == folded[j];
      if (eq) {
        ranges.push_back({i, i + n});
        // Only the first occurrence of each phrase is marked, while free words are marked wherever
        // they stand.
        break;
      }
    }
  }
  std::set<std::string> free_words;
  for (const auto& t : plan.terms) {
    if (!phrase_words.contains(t)) free_words.insert(fold_str(t));
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!free_words.contains(pieces[i].folded)) continue;
    bool inside = false;
    for (const auto& r : ranges) inside = inside || (i >= r.first && i < r.last);
    if (!inside) ranges.push_back({i, i + 1});
  }
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const Range& a, const Range& b) { return a.first < b.first; });
  // Phrases may share words ("a b" and "b c"): merge them so no text is written twice.
  std::vector<Range> merged;
  for (const auto& r : ranges) {
    // Relies on the ranges being sorted by first. Pieces [0, 2) and [1, 3) become [0, 3), but [0,
    // 2) and [2, 3) only touch and keep separate tags.
    if (!merged.empty() && r.first < merged.back().last) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  std::string out;
  std::size_t cursor = 0;
  for (const auto& r : merged) {
    std::size_t from = pieces[r.first].begin;
    std::size_t to = pieces[r.last - 1].end;
    // Text between the ranges, punctuation included, is copied escaped; cursor marks the end of
    // what has been written.
    append_html_escaped(out, text.substr(cursor, from - cursor));
    out += kOpen;
    append_html_escaped(out, text.substr(from, to - from));
    out += kClose;
    cursor = to;
  }
  append_html_escaped(out, text.substr(cursor));
  return out;
}

// UTF-8 continuation bytes have the form 10xxxxxx. The end of the text counts as a boundary too,
// so scans stop there without reading past it.
bool is_boundary(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

std::string_view trim_white(std::string_view s) {
  std::vector<Char> cs = chars_of(s);
  std::size_t a = 0, b = cs.size();
  while (a < b && is_white_space(cs[a].c)) ++a;
  while (b > a && is_white_space(cs[b - 1].c)) --b;
  // Empty or all-white text must leave here, since cs[a] would be past the end.
  if (a == b) return {};
  return s.substr(cs[a].begin, cs[b - 1].end - cs[a].begin);
}

}  // namespace

std::string highlight_snippet(std::string_view text, const memory::TextQueryPlan& plan) {
  return plan.phrases.empty() ? highlight_words(text, plan) : highlight_phrases(text, plan);
}

std::optional<std::string> generate_snippet_with_highlighting(std::string_view payload,
                                                              std::string_view text_query,
                                                              bool with_highlighting) {
  // Query words as the index tokenizes them: "pizza!" looks for "pizza".
  memory::TextQueryPlan plan = lexical_query_plan(text_query);
  if (plan.terms.empty()) return std::nullopt;
  // Payloads of up to 120 bytes come back whole and untrimmed.
  if (payload.size() <= 120) {
    return with_highlighting ? highlight_snippet(payload, plan) : std::string(payload);
  }
  const std::string& t = *plan.terms.begin();
  std::string folded = fold_str(payload);
  std::size_t f = folded.find(fold_str(t));
  // A term that is not found puts the window at the start of the payload.
  if (f == std::string::npos) f = 0;
  f = std::min(f, payload.size());
  const std::size_t e = f + t.size();  // sizes of real strings cannot overflow
  // The window runs from 48 bytes before the term to 72 after it: a 5-byte term found at 100 gives
  // 52 to 177. Both ends then move outwards to character boundaries, so no character is split.
  const std::size_t stop = e + 72;
  std::size_t s = f >= 48 ? f - 48 : 0;
  while (s > 0 && !is_boundary(payload, s)) --s;
  const bool start_cut = s > 0;
  std::size_t end = payload.size();
  bool end_cut = false;
  if (stop < payload.size()) {
    std::size_t j = stop;
    while (j < payload.size() && !is_boundary(payload, j)) ++j;
    // Reaching the end while looking for a boundary means nothing is cut off, so no trailing dots
    // are added.
    if (j < payload.size()) {
      end = j;
      end_cut = true;
    }
  }
  std::string_view window = trim_white(payload.substr(s, end - s));
  std::string out;
  if (start_cut) out += "...";
  if (with_highlighting) {
    out += highlight_snippet(window, plan);
  } else {
    // The text goes in as it is; escaping belongs to the highlighters.
    out.append(window);
  }
  if (end_cut) out += "...";
  return out;
}

}  // namespace zuruver::search
