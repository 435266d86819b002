#include <gtest/gtest.h>

#include "tool_runner.hpp"

namespace {

using quarn_test::run_tool;

TEST(ToolUsage, HelpSucceedsAndUsageErrorsExitWithTwo) {
    EXPECT_EQ(run_tool({"--help"}).status, 0);
    EXPECT_EQ(run_tool({"no-such-command"}).status, 2);
    EXPECT_EQ(run_tool({}).status, 2);
}

}  // namespace
