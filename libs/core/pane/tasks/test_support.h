#pragma once
// Helpers of this folder's tests.

#include "base/testing/temp.h"

namespace olva::core::pane::testing {

using base::testing::ScopedEnv;
using base::testing::TempDir;

}  // namespace olva::core::pane::testing
