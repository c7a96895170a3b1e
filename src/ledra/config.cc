/*
 * Builds tree configurations: a plain one without a folder, and two whose folder is made absolute
 * first.
 */
#include "ledra/config.h"

#include <system_error>

#include "ledra/cache.h"

namespace ledra {
namespace {

std::filesystem::path absolute_or_die(const std::filesystem::path& p) {
  if (p.empty()) fatal("should be absolute path");
  std::error_code ec;
  // Resolved against the current folder at this moment, so a later change of working directory
  // does not move the tree.
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) fatal("should be absolute path");
  return abs;
}

}  // namespace

Config::Config()
    : cache(std::make_shared<Cache>(16 * 1024 * 1024)),
      descriptor_table(std::make_shared<DescriptorTable>(256)) {}

Config Config::defaults() {
  Config c;
  c.path = absolute_or_die(".lsm.data");
  return c;
}

Config Config::with_path(const std::filesystem::path& path, SequenceNumberCounter seqno_counter,
                         SequenceNumberCounter visible_seqno) {
  Config c;
  c.path = absolute_or_die(path);
  // Replaces the counters the new Config made for itself.
  c.seqno_counter = std::move(seqno_counter);
  c.visible_seqno = std::move(visible_seqno);
  return c;
}

}  // namespace ledra
