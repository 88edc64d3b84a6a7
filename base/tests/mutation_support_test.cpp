// The settings of a long mutation run by hand: a seed or a number of rounds that does
// not read as asked is refused, not run as another one.

#include <gtest/gtest.h>

#include "mutation_support.hpp"

namespace {

// Calls the parser with the text directly, so the result does not depend on the environment the
// test runs in. The fallback 77 is expected for a null or empty text, while 0 is a seed like any
// other.
TEST(MutationSettings, ASeedReadsWholeOrIsRefused) {
    struct Case {
        const char* text;
        long long seed;  // -1: refused
    };
    // The limit is checked before each digit is added: at the last digit of 4294967296, n is
    // 429496729, above (4294967295 - 6) / 10 = 429496728, so it is refused. The 20-digit text
    // stops at its eleventh digit, long before the 64-bit sum could wrap.
    const Case cases[] = {
        {nullptr, 77},
        {"", 77},
        {"0", 0},
        {"99991", 99991},
        {"4294967295", 4294967295LL},
        {"4294967296", -1},
        {"abc", -1},
        {"12abc", -1},
        {"-1", -1},
        {" 5", -1},
        {"+5", -1},
        {"18446744073709551616", -1},
    };
    for (const auto& c : cases) {
        // A null pointer cannot be made into a std::string, so it gets a printable name.
        const std::string shown = c.text ? c.text : "(unset)";
        if (c.seed < 0) {
            try {
                (void)oru::test::mutation_seed_from(c.text, 77);
                // Not fatal, so the remaining cases still run.
                ADD_FAILURE() << shown << " was taken";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find("ORU_MUTATION_SEED"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(shown), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(oru::test::mutation_seed_from(c.text, 77), static_cast<std::uint32_t>(c.seed)) << shown;
        }
    }
}

TEST(MutationSettings, RoundsReadWholeAndPositiveOrAreRefused) {
    struct Case {
        const char* text;
        long long rounds;  // -1: refused
    };
    // Unlike a seed, 0 is refused here: its digits read well, but it is below the lowest value, 1.
    // Cut to 32 bits, 4294967296 would become 0 rounds.
    const Case cases[] = {
        {nullptr, 500},     {"", 500},          {"1", 1},  {"30000", 30000}, {"2147483647", 2147483647LL},
        {"2147483648", -1}, {"4294967296", -1}, {"0", -1}, {"-5", -1},       {"ten", -1},
        {"100k", -1},
    };
    for (const auto& c : cases) {
        const std::string shown = c.text ? c.text : "(unset)";
        if (c.rounds < 0) {
            try {
                (void)oru::test::mutation_rounds_from(c.text, 500);
                ADD_FAILURE() << shown << " was taken";
            } catch (const std::invalid_argument& e) {
                // The message must name the setting at fault as well as quote its text.
                EXPECT_NE(std::string(e.what()).find("ORU_MUTATION_ROUNDS"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(shown), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(oru::test::mutation_rounds_from(c.text, 500), c.rounds) << shown;
        }
    }
}

}  // namespace
