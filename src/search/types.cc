/*
 * Renders a search profile as one line of debug text, where each optional number prints as Some(n)
 * when set and None otherwise.
 */
#include "search/types.h"

#include <fmt/format.h>

namespace zuruver::search {

namespace {
std::string opt_text(const std::optional<u64>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
}  // namespace

std::string profile_debug_string(const SearchProfileConfig& p) {
  return fmt::format("SearchProfileConfig {{ mode: {}, rrf_k: {}, candidate_k: {} }}",
                     search_profile_mode_name(p.mode), opt_text(p.rrf_k), opt_text(p.candidate_k));
}

}  // namespace zuruver::search
