/*
 * Supplies random hash keys and a shard count scaled to hardware threads.
 */
#include "storage/side_hash.h"

#include <bit>
#include <random>
#include <thread>

namespace zuruver::storage {

std::uint64_t random_hash_key() {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

std::size_t default_shard_count() {
  std::size_t n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  // Six threads give 24, rounded up to 32.
  return std::bit_ceil(n * 4);
}

}  // namespace zuruver::storage
