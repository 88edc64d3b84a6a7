// The desktop credential store, against a real Secret Service in a private session.

#include <gtest/gtest.h>

#include "oru/client_core/credentials.hpp"

namespace cc = oru::client_core;

TEST(SecretService, StoresReadsReplacesAndRemovesOneEntry) {
    auto store = cc::secret_service_credential_store();
    auto missing = store->get("Oru", "session");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().no_entry) << missing.error().message;

    auto first = store->set("Oru", "session", "first-token");
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(store->set("Oru", "session", "second-token"));
    auto read = store->get("Oru", "session");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, "second-token");
    // Another account of the same service is its own entry.
    EXPECT_FALSE(store->get("Oru", "other"));

    ASSERT_TRUE(store->remove("Oru", "session"));
    auto gone = store->get("Oru", "session");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().no_entry);
    auto removed_again = store->remove("Oru", "session");
    ASSERT_FALSE(removed_again);
    EXPECT_TRUE(removed_again.error().no_entry);
}
