// ipc_test.cpp -- enumeration spellings.
#include <gtest/gtest.h>

#include "tarnwheel/ipc.hpp"

using namespace tarnwheel;

// Each enumerator's text as it appears in JSON; delete_ is spelled delete, as in the operation
// member of encoded commits.
TEST(Ipc, EnumerationSpellings) {
  EXPECT_EQ(to_string(EventKind::commit), "commit");
  EXPECT_EQ(to_string(EventKind::identity), "identity");
  EXPECT_EQ(to_string(EventKind::account), "account");
  EXPECT_EQ(to_string(CommitOperation::create), "create");
  EXPECT_EQ(to_string(CommitOperation::update), "update");
  EXPECT_EQ(to_string(CommitOperation::delete_), "delete");
}
