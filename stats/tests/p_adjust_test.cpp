#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adjusted_p.hpp"
#include "p_adjust.hpp"

namespace {

using velmora::AdjustMethod;

// The adjusted p-values for a family of `tests` (-1: as many as p).
std::vector<double> adjusted(AdjustMethod method, const std::vector<double> &p,
                             std::int32_t tests = -1)
{
    const auto count = static_cast<std::int32_t>(p.size());
    return velmora_test::adjusted_p(method, p, tests < 0 ? count : tests);
}

// Hommel's method as R's p.adjust loops over it, in O(n^2): the reference
// for the O(n log n) one.
std::vector<double> hommel_as_r_loops(const std::vector<double> &unsorted)
{
    const auto n = static_cast<std::int32_t>(unsorted.size());
    std::vector<std::int32_t> order(unsorted.size());
    for (std::int32_t i = 0; i < n; ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::int32_t a, std::int32_t b) { return unsorted[a] < unsorted[b]; });
    std::vector<double> p(unsorted.size());
    for (std::int32_t i = 0; i < n; ++i)
        p[i] = unsorted[order[i]];

    // 1-based as in R: p(i) is p[i - 1].
    double first = p[0] * n;
    for (std::int32_t i = 2; i <= n; ++i)
        first = std::min(first, n * p[i - 1] / i);
    std::vector<double> q(p.size(), first), pa(p.size(), first);
    for (std::int32_t m = n - 1; m >= 2; --m) {
        double q1 = m * p[n - m + 1] / 2;
        for (std::int32_t j = 3; j <= m; ++j)
            q1 = std::min(q1, m * p[n - m + j - 1] / j);
        for (std::int32_t i = 1; i <= n - m + 1; ++i)
            q[i - 1] = std::min(m * p[i - 1], q1);
        for (std::int32_t i = n - m + 2; i <= n; ++i)
            q[i - 1] = q[n - m];
        for (std::int32_t i = 0; i < n; ++i)
            pa[i] = std::max(pa[i], q[i]);
    }
    std::vector<double> result(p.size());
    for (std::int32_t i = 0; i < n; ++i)
        result[order[i]] = std::max(pa[i], p[i]);
    return result;
}

// How many doubles lie between a and b (both >= 0).
std::int64_t ulps_apart(double a, double b)
{
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x > y ? x - y : y - x;
}

TEST(AdjustMethodNamed, KnowsEveryNameOfTheTableExactly)
{
    for (const velmora::AdjustMethodName &named : velmora::adjust_method_names) {
        AdjustMethod method = AdjustMethod::none;
        EXPECT_TRUE(velmora::adjust_method_named(named.name, std::strlen(named.name), method))
            << named.name;
        EXPECT_EQ(method, named.method) << named.name;
    }
    AdjustMethod method = AdjustMethod::holm;
    EXPECT_TRUE(velmora::adjust_method_named("fdr", 3, method));
    EXPECT_EQ(method, AdjustMethod::bh) << "fdr is BH";
    for (const char *name : {"bh", "Holm", "bonf", "", "holm "}) {
        EXPECT_FALSE(velmora::adjust_method_named(name, std::strlen(name), method))
            << '"' << name << '"';
    }
    EXPECT_FALSE(velmora::adjust_method_named("BH\0x", 4, method)) << "an embedded NUL";
}

// Every method of the table, with the sizes it asks for; those that need no
// sort ask for no scratch at all.
TEST(AdjustPValues, EveryMethodRunsInTheScratchItAsksFor)
{
    const std::vector<double> p{0.04, 0.01, 0.5, 0.01, 1.0};
    for (const velmora::AdjustMethodName &named : velmora::adjust_method_names) {
        const velmora::AdjustScratchSize size = velmora::adjust_scratch_size(named.method, 5, 9);
        const bool sorts = named.method != AdjustMethod::bonferroni &&
                           named.method != AdjustMethod::none;
        EXPECT_EQ(size.ranked > 0, sorts) << named.name;
        const std::vector<double> got = adjusted(named.method, p, 9);
        for (std::size_t i = 0; i < p.size(); ++i) {
            EXPECT_GE(got[i], p[i]) << named.name;
            EXPECT_LE(got[i], 1.0) << named.name;
        }
    }
}

// A family larger than the p-values given is, in every method, the family
// with p-values of 1 for the tests not given: exactly, since those sort
// last and their products are at least 1 (R pads Hommel's that way, and the
// other methods' formulas in n agree).
TEST(AdjustPValues, AFamilyBeyondThePValuesIsPaddedWithOnes)
{
    std::mt19937 generator(20261222);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (const velmora::AdjustMethodName &named : velmora::adjust_method_names) {
        for (int trial = 0; trial < 200; ++trial) {
            const auto count = static_cast<std::size_t>(trial % 12);
            const auto extra = static_cast<std::size_t>(trial % 5);
            std::vector<double> p(count);
            for (double &value : p)
                value = trial % 3 == 0 ? std::round(uniform(generator) * 4) / 4 : uniform(generator);
            std::vector<double> padded = p;
            padded.resize(count + extra, 1.0);
            std::vector<double> expected = adjusted(named.method, padded);
            expected.resize(count);
            EXPECT_EQ(adjusted(named.method, p, static_cast<std::int32_t>(count + extra)), expected)
                << named.name << ", " << count << " p-values and " << extra << " more tests";
        }
    }
}

TEST(AdjustPValues, FewerThanTwoAreReturnedAsTheyAre)
{
    for (AdjustMethod method : {AdjustMethod::holm, AdjustMethod::hommel, AdjustMethod::bonferroni,
                                AdjustMethod::by}) {
        EXPECT_EQ(adjusted(method, {}), std::vector<double>{});
        EXPECT_EQ(adjusted(method, {0.3}), std::vector<double>{0.3});
    }
}

TEST(AdjustPValues, HommelOfTwoIsHochberg)
{
    for (const std::vector<double> &p :
         std::vector<std::vector<double>>{{0.02, 0.04}, {0.04, 0.02}, {0.3, 0.3}, {0, 1}}) {
        EXPECT_EQ(adjusted(AdjustMethod::hommel, p), adjusted(AdjustMethod::hochberg, p));
    }
}

// Hommel's adjusted p-values against R's loop, on inputs of every kind:
// uniform, with many ties, with zeros and ones, with a few tiny values
// among large ones, and tiny throughout.
TEST(AdjustPValues, HommelAgreesWithRsLoop)
{
    std::mt19937 generator(20261221);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const double tied[] = {0.0, 0.001, 0.01, 0.01, 0.02, 0.05, 0.2, 0.5, 1.0};
    std::int64_t worst = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        const int kind = trial % 5;
        const std::int32_t n = trial < 2990 ? 3 + trial % 60 : 1000 + 300 * (trial - 2990);
        std::vector<double> p(static_cast<std::size_t>(n));
        for (double &value : p) {
            const double u = uniform(generator);
            switch (kind) {
            case 0: value = u; break;
            case 1: value = tied[generator() % (sizeof tied / sizeof tied[0])]; break;
            case 2: value = u < 0.2 ? 0.0 : u > 0.8 ? 1.0 : u; break;
            case 3: value = u < 0.1 ? u * 1e-6 : u; break;
            default: value = u * 1e-3; break;
            }
        }
        const std::vector<double> expected = hommel_as_r_loops(p);
        const std::vector<double> got = adjusted(AdjustMethod::hommel, p);
        for (std::size_t i = 0; i < p.size(); ++i) {
            const std::int64_t apart = ulps_apart(got[i], expected[i]);
            worst = std::max(worst, apart);
            ASSERT_LE(apart, 4) << "trial " << trial << ", n " << n << ", p[" << i << "] = " << p[i]
                                << ": " << got[i] << " against " << expected[i];
        }
    }
    RecordProperty("worst_ulps", std::to_string(worst));
}

} // namespace
