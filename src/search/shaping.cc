/*
 * Filters, reorders and thins a hit list that is taken by value, moving the survivors into the
 * result. The score filter and grouping keep input order, while MMR returns hits as picked. After
 * each pick MMR compares vectors only with the newest hit, so no pair is measured twice.
 */
#include "search/shaping.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "index/kernels.h"

namespace zuruver::search {

HitList apply_score_range(HitList hits, const ScoreRange& range) {
  if (!range.min_score && !range.max_score) return hits;
  HitList out;
  for (auto& h : hits) {
    // Written as a negated >= so that a NaN score, for which the comparison is false, is dropped.
    if (range.min_score && !(h.score >= *range.min_score)) continue;
    if (range.max_score && !(h.score <= *range.max_score)) continue;
    out.push_back(std::move(h));
  }
  return out;
}

namespace {
float norm_of(std::span<const float> v) {
  if (v.empty()) return 0.0f;
  return std::sqrt(index::dot_norm(v, v).norm_b_sq);
}
}  // namespace

float mmr_cosine(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0.0f;
  index::DotNorm dn = index::dot_norm(a, b);
  float na = norm_of(a);
  float nb = std::sqrt(dn.norm_b_sq);
  if (na < index::kEpsilon || nb < index::kEpsilon) return 0.0f;
  return dn.dot / (na * nb);
}

HitList apply_mmr(HitList candidates, const MmrOptions& mmr, u64 k) {
  float lambda = mmr.lambda;
  // std::clamp would pass NaN through, so it is replaced first.
  if (std::isnan(lambda)) lambda = 0.0f;
  lambda = std::clamp(lambda, 0.0f, 1.0f);

  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (const auto& h : candidates) {
    if (std::isnan(h.score)) continue;
    lo = std::min(lo, h.score);
    hi = std::max(hi, h.score);
  }
  const float spread = hi - lo;

  struct Cand {
    std::size_t index;
    float relevance;
    float diversity = 0.0f;  // running maximum similarity to the picked hits
  };
  std::vector<Cand> remaining;
  remaining.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Equal scores give a spread of 0 and all-NaN scores minus infinity; both skip the division
    // and make relevance 1.
    float rel = spread > 0.0f ? (candidates[i].score - lo) / spread : 1.0f;
    remaining.push_back({i, rel});
  }

  HitList selected;
  const float one_minus = 1.0f - lambda;
  while (selected.size() < k && !remaining.empty()) {
    std::size_t best = 0;
    float best_value = -std::numeric_limits<float>::infinity();
    for (std::size_t r = 0; r < remaining.size(); ++r) {
      // With scores 1.0, 0.9, 0.5, 0.1 and lambda 0.5, once the first is picked its copy at 0.9 is
      // worth 0.5 * 0.889 - 0.5 * 1 = -0.056, while an orthogonal vector at 0.5 is worth 0.222.
      float value = lambda * remaining[r].relevance - one_minus * remaining[r].diversity;
      // Strictly greater, so ties go to the earliest. A NaN value never wins; if only those
      // remain, index 0 is taken.
      if (value > best_value) {
        best_value = value;
        best = r;
      }
    }
    std::size_t picked = remaining[best].index;
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best));
    // The maximum over the picked hits only changes by the new one, so update it once here.
    const auto& pv = candidates[picked].record.vector;
    if (pv && !pv->empty()) {
      for (auto& c : remaining) {
        const auto& cv = candidates[c.index].record.vector;
        if (!cv || cv->size() != pv->size()) continue;
        float s = mmr_cosine(*cv, *pv);
        if (s > c.diversity) c.diversity = s;
      }
    }
    selected.push_back(std::move(candidates[picked]));
  }
  return selected;
}

HitList apply_group_by(HitList hits, const GroupBy& group, u64 k) {
  std::unordered_map<std::string, u64> counts;
  HitList out;
  for (auto& h : hits) {
    if (out.size() >= k) break;
    auto it = h.record.metadata.find(group.field);
    std::string key = it == h.record.metadata.end() ? std::string() : it->second.debug_string();
    // A new key starts at 0, so a group_size of 0 drops every hit.
    u64& n = counts[key];
    if (n >= group.group_size) continue;
    ++n;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace zuruver::search
