#include "xterm/access/session_cap.h"

#include <gtest/gtest.h>

#include <vector>

namespace xterm {
namespace {

TEST(SessionCap, EachUserHasAtMostItsOwnPlacesAndGetsThemBack) {
  SessionCap cap(std::nullopt, {}, 2);
  std::vector<SessionCap::Place> alice;
  for (int i = 0; i < 2; ++i) alice.push_back(cap.Take("alice"));
  for (const auto& place : alice) EXPECT_TRUE(place);
  EXPECT_FALSE(cap.Take("alice"));
  // Another user, and no login at all, are not counted with alice.
  const SessionCap::Place bob = cap.Take("bob");
  EXPECT_TRUE(bob);
  std::vector<SessionCap::Place> anonymous;
  for (int i = 0; i < 3; ++i) anonymous.push_back(cap.Take());
  for (const auto& place : anonymous) EXPECT_TRUE(place);
  // A place moved elsewhere is given back once, by its last holder.
  SessionCap::Place moved = std::move(alice.back());
  alice.pop_back();
  EXPECT_FALSE(cap.Take("alice"));
  moved = SessionCap::Place();
  alice.push_back(cap.Take("alice"));
  EXPECT_TRUE(alice.back());
  EXPECT_FALSE(cap.Take("alice"));
  EXPECT_EQ(cap.Count(), 6U);
}

TEST(SessionCap, AUserRefusedForTheWholeCapKeepsNoPlace) {
  SessionCap cap(1, {}, 1);
  SessionCap::Place first = cap.Take("bob");
  ASSERT_TRUE(first);
  // Refused by the cap on all shells, alice's own count is given back.
  EXPECT_FALSE(cap.Take("alice"));
  first = SessionCap::Place();
  EXPECT_TRUE(cap.Take("alice"));
}

}  // namespace
}  // namespace xterm
