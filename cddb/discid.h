// The CDDB disc identifier and the query block.
#pragma once

#include "base/toc.h"

#include <array>
#include <cstdint>

namespace cddb {

constexpr int kQueryBlockSize = 103;

uint32_t DigitSum(uint32_t value);
// toc: kTocSize entries; the count must already be within 0..100.
uint32_t ComputeDiscId(const int32_t *toc);

// [0] id, [1] N, [2..101] track starts + 150, [102] lead-out / 75 + 2.
using CddbQueryBlock = std::array<int32_t, kQueryBlockSize>;
CddbQueryBlock MakeQueryBlock(const int32_t *toc);

} // namespace cddb
