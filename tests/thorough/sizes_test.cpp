// The sizes the thorough writer works with: the words of each section and
// the transcript a local writing model can take with one.
#include <gtest/gtest.h>

#include "pipeline/write/write.hpp"

namespace clipwren::pipeline::write {
namespace {

TEST(ThoroughSizes, WordsPerSection) {
    struct Row {
        std::uint32_t target;
        std::size_t sections;
        std::uint32_t want;
    };
    const Row rows[] = {
        {600, 3, 100},    // a summary's 600 words over three sections
        {6000, 2, 500},   // 2850, capped
        {300, 4, 60},     // nothing left over, raised to the floor
        {2500, 0, 500},   // no sections: shared by one
        {2500, 10, 220},
    };
    for (const auto& r : rows) EXPECT_EQ(words_per_section(r.target, r.sections), r.want) << r.target << "/" << r.sections;
}

TEST(ThoroughSizes, ContextBudgetOfALocalModel) {
    struct Row {
        std::uint32_t context;
        std::uint64_t want;
    };
    const Row rows[] = {
        {32768, 4500}, {16384, 4500}, {6144, 1758}, {4096, 600},
        // A context smaller than the share kept for the prompt gives the floor, not a wrapped-around maximum.
        {2048, 600},   {0, 600},      {3800, 600},  {6801, 2250},
    };
    for (const auto& r : rows) EXPECT_EQ(context_budget_for(r.context), r.want) << r.context;
}

}  // namespace
}  // namespace clipwren::pipeline::write
