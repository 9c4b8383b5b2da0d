// Waiting in a test for what another thread or process does: the condition is polled until it
// holds or the deadline passes, so a loaded machine costs time only when something is wrong.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace meridian::testing {

// Polls `condition` every `step` until it holds (true) or `within` has passed (false). The
// condition is asked once more at the deadline, so a slow last step cannot lose a late answer.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within,
                std::chrono::milliseconds step = std::chrono::milliseconds(5));

// The same for an assertion: on failure the message carries what `seen` describes at the last
// look, e.g. ASSERT_TRUE(eventually([&] { return n >= 3; }, 10s, [&] { return "n=" + std::to_string(n); })).
::testing::AssertionResult eventually(const std::function<bool()>& condition, std::chrono::milliseconds within,
                                      const std::function<std::string()>& seen,
                                      std::chrono::milliseconds step = std::chrono::milliseconds(5));

}  // namespace meridian::testing
