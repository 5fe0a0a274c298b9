/*
 * Checks that generated ids are version 4, distinct and survive a trip through text, then which
 * spellings the parser takes. Accepted forms must all print as the lower-case hyphenated one.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

using vessa::base::Uuid;

TEST(Uuid, GeneratesDistinctVersion4IdsInTheHyphenatedForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto uuid = Uuid::generate();
    ASSERT_TRUE(uuid) << uuid.error();
    EXPECT_EQ(uuid->version(), 4);
    // The top two bits of byte 8 must be 10, so it ranges from 0x80 to 0xBF and masks to 0x80.
    EXPECT_EQ(uuid->bytes()[8] & 0xC0, 0x80) << "RFC variant";
    std::string text = uuid->to_string();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen: the version digit.
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), *uuid);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParseReadsEveryStandardFormToTheSameValue) {
  // The version digit here is d, so parsing must not insist on version 4.
  const std::string canonical = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  for (const char* form :
       {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "6f9619ff8b86d011b42d00c04fc964ff",
        "6F9619FF8B86D011B42D00C04FC964FF", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}",
        "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff",
        "urn:uuid:6F9619FF-8B86-D011-B42D-00C04FC964FF"}) {
    auto uuid = Uuid::parse(form);
    ASSERT_TRUE(uuid) << form;
    EXPECT_EQ(uuid->to_string(), canonical) << form;
  }
}

TEST(Uuid, ParseRefusesMalformedText) {
  EXPECT_TRUE(Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF"));
  // Braces and the urn prefix go only with the hyphenated form, and the prefix only in lower case.
  // Some rows keep the right length of 36 with a hyphen moved, so length alone is not enough.
  for (const char* bad :
       {"", "6f9619ff8b86d011b42d00c04fc964f", "6f9619ff8b86d011b42d00c04fc964fg",
        "{6f9619ff8b86d011b42d00c04fc964ff}", "{6f9619ff-8b86-d011-b42d-00c04fc964ff",
        "6f9619ff-8b86-d011-b42d-00c04fc964ff}", "(6f9619ff-8b86-d011-b42d-00c04fc964ff)",
        "URN:UUID:6f9619ff-8b86-d011-b42d-00c04fc964ff",
        "urn:uuid:6f9619ff8b86d011b42d00c04fc964ff",
        "urn:uuid:{6f9619ff-8b86-d011-b42d-00c04fc964ff}", " 6f9619ff-8b86-d011-b42d-00c04fc964ff",
        "6f9619ff-8b86d011-b42d-00c04fc964ff-", "6f9619ff-8b86-d011-b42d-00c04fc964f",
        "6f9619ff-8b86-d011-b42d-00c04fc964fg", "6f9619ff+8b86-d011-b42d-00c04fc964ff",
        "6f9619f-f8b86-d011-b42d-00c04fc964ff"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}
