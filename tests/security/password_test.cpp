/*
 * Tests the password helpers: hash_password gives an argon2id string that never contains the
 * password and differs on each call, check_password accepts only the exact typed text, and an
 * empty stored value means no password is set.
 */
#include "common/security/password.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace ktv::security;

TEST(Password, HashIsSaltedOneWayAndChecksExactly) {
  const std::string stored = hash_password("8888");
  EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
  EXPECT_EQ(stored.find("8888"), std::string::npos);
  // Equal passwords give unequal hashes, so a match can only be found through check_password,
  // never by comparing strings.
  EXPECT_NE(hash_password("8888"), stored);  // a fresh salt every time

  struct Case {
    std::string typed;
    bool matches;
  } cases[] = {{"8888", true}, {"888", false}, {"8888 ", false}, {" 8888", false},
               {"", false},    {"88888", false}};
  for (const Case& c : cases) EXPECT_EQ(check_password(c.typed, stored), c.matches) << c.typed;

  const std::string mixed = hash_password("Open Sesame 开门");
  EXPECT_TRUE(check_password("Open Sesame 开门", mixed));
  EXPECT_FALSE(check_password("open sesame 开门", mixed));
}

TEST(Password, EmptyMeansNoPasswordAndJunkNeverMatches) {
  EXPECT_EQ(hash_password(""), "");
  EXPECT_TRUE(check_password("", ""));
  EXPECT_FALSE(check_password("x", ""));
  // A value that is not a hash (for instance a password kept in clear) never matches.
  for (const std::string& junk : std::vector<std::string>{"8888", "$argon2id$", "$argon2id$v=19$m=1,t=1,p=1$xx$yy",
                                 std::string(200, 'a')}) {
    // Using the stored value as the typed text shows that a value which is not a hash is never
    // matched as clear text.
    EXPECT_FALSE(check_password(junk, junk)) << junk;
    EXPECT_FALSE(check_password("", junk)) << junk;
  }
}
