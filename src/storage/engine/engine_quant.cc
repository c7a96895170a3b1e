// Quantization maintenance: idle nodes keep 8-bit codes in the vector index, busy ones full
// floats. Only the index's copy changes; the vector-store record keeps its floats.
#include <cmath>

#include "core/counters.h"
#include "core/log.h"
#include "storage/engine/engine.h"
#include "storage/internal/helpers.h"
#include "storage/internal/insert_lock_hold.h"

namespace zuruver::storage {

namespace {

constexpr float kTinyScale = 1.1920929e-7f;

}  // namespace

VectorRepresentations quantize_sq8(std::span<const float> values) {
  float m = 0.0f;
  for (float x : values)
    if (!std::isnan(x)) m = std::max(m, std::fabs(x));
  const float scale = m < kTinyScale ? 1.0f : m;
  const float k = 127.0f / scale;
  std::vector<std::int8_t> codes;
  codes.reserve(values.size());
  for (float x : values) {
    if (std::isnan(x)) {
      codes.push_back(0);
      continue;
    }
    const float r = std::round(x * k);  // halves away from zero
    codes.push_back(static_cast<std::int8_t>(std::clamp(r, -127.0f, 127.0f)));
  }
  return VectorRepresentations::sq8(std::move(codes), values.empty() ? 1.0f : scale);
}

std::vector<float> dequantize_sq8(const VectorRepresentations::Sq8& q) {
  const float f = q.scale / 127.0f;
  std::vector<float> out;
  out.reserve(q.codes.size());
  for (std::int8_t c : q.codes) out.push_back(static_cast<float>(c) * f);
  return out;
}

Result<QuantizationRunReport> StorageEngine::run_quantization_maintenance() {
  using VR = VectorRepresentations;
  index::QuantizationGovernor& gov = *quant_;
  gov.advance_tick();
  struct Candidate {
    NodeId id;
    bool promote;
  };
  std::vector<Candidate> cands;
  if (gov.enabled()) {
    const std::uint64_t t = gov.tick();
    auto ix = index();
    gov.for_each([&](NodeId id, const index::QuantizationGovernor::Access& a) {
      const auto sq8 = ix->is_sq8_vector(id);
      if (!sq8) return;
      if (*sq8) {
        if (a.count >= gov.promotion_threshold()) cands.push_back({id, true});
      } else {
        const std::uint64_t idle = a.last_tick > t ? 0 : t - a.last_tick;
        if (idle > gov.idle_limit()) cands.push_back({id, false});
      }
    });
  }
  QuantizationRunReport rep;
  rep.candidates = cands.size();
  for (const Candidate& c : cands) {
    // The offset before the read tells, under the lock, whether a write or delete came between.
    const auto before = index()->storage_offset_of(c.id);
    if (!before) continue;
    auto got = get(c.id);
    if (!got || !*got) continue;
    const UnifiedNode& node = **got;
    VR next;
    if (!c.promote) {
      const auto* full = node.vector.get<VR::Full>();
      if (!full) continue;
      next = quantize_sq8(full->values);
    } else if (const auto* full = node.vector.get<VR::Full>()) {
      // The vector store keeps the exact floats of a quantized node: restore those rather than
      // the rounded codes.
      next = VR::full(full->values);
    } else if (const auto* q = node.vector.get<VR::Sq8>()) {
      next = VR::full(dequantize_sq8(*q));
    } else {
      continue;
    }
    ZR_TRY(acquire_insert_lock(kSiteQuantization));
    InsertLockHold hold{insert_lock_};
    auto ix = index();
    // A node rewritten or deleted since the read keeps what that write gave it.
    if (ix->storage_offset_of(c.id) != before) continue;
    ZR_TRY(ix->add_node(c.id, node.bitset, std::move(next), *before));
    if (c.promote) {
      metrics::core::PROMOTED_NODES_TOTAL.add(1);
      metrics::core::CURRENT_QUANTIZED_NODES.add(-1);
      ++rep.promoted;
    } else {
      metrics::core::QUANTIZED_NODES_TOTAL.add(1);
      metrics::core::CURRENT_QUANTIZED_NODES.add(1);
      ++rep.quantized;
    }
    gov.remove(c.id);
  }
  return rep;
}

}  // namespace zuruver::storage
