/*
 * Pins the CRC to published values, then checks that the dispatching routine, the table routine
 * and a split computation agree.
 */
#include "storage/crc32c.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuruver::storage {
namespace {

TEST(Crc32c, KnownVectors) {
  // Published check value of CRC-32C and the iSCSI test patterns.
  const std::string check = "123456789";
  EXPECT_EQ(crc32c(check.data(), check.size()), 0xE3069283u);
  std::vector<unsigned char> zeros(32, 0), ones(32, 0xFF), inc(32);
  for (int i = 0; i < 32; ++i) inc[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
  EXPECT_EQ(crc32c(ones.data(), ones.size()), 0x62A8AB43u);
  EXPECT_EQ(crc32c(inc.data(), inc.size()), 0x46DD794Eu);
  // With length 0 the null pointer is not read, and the two inversions cancel out.
  EXPECT_EQ(crc32c(nullptr, 0), 0u);
}

TEST(Crc32c, HardwareAndTableAgreeAndExtendComposes) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 37 + 11));
  // Lengths around the 8-byte step: 7 is all tail, 8 is one whole word, 9 is both.
  for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 63u, 1000u}) {
    EXPECT_EQ(crc32c(data.data(), len), crc32c_extend_portable(0, data.data(), len)) << len;
  }
  // 13 + 987 = 1000, cutting the data inside a word.
  std::uint32_t split = crc32c_extend(crc32c(data.data(), 13), data.data() + 13, 987);
  EXPECT_EQ(split, crc32c(data.data(), 1000));
}

}  // namespace
}  // namespace zuruver::storage
