// libFuzzer target for the statistics core.
//
// Each input decodes into one call of resample_count, group_score or
// permutation_count that keeps to that function's calling contract: small
// sizes, set flags 0 or 1 where the function needs them, draw counts >= 0,
// no draws from an empty cell, at least one null sample in every cache cell
// an eligible column selects. Float values come from a palette of awkward
// ones (NaN of both signs, infinities, -0.0, zeros, denormals, the extremes)
// or straight from the input's bits, so scale rows of zero, negative and
// non-finite values are common. The input also seeds rand().
//
// Besides what the sanitizers catch, every call is checked for what holds
// for any valid input: the result's range, the number of rand() draws, that
// a repeated call gives the same result, that neither the trace nor stale
// scratch contents change a score, and that entries which are not present
// are never overwritten. A failed check aborts, so the fuzzer keeps the input.
//
// Input layout: mode byte (function), 4 seed bytes, options byte (trace on
// when it is 7 mod 8, and then only for tables of at most 3 x 3), then the
// function's sizes and values as read below. Missing bytes read as 0.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "group_score.hpp"
#include "permutation_count.hpp"
#include "resample_count.hpp"

namespace {

class Input {
public:
    Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    std::uint32_t word()
    {
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i)
            w = w << 8 | byte();
        return w;
    }

    // 0 .. limit, for limit < 256.
    std::int32_t upto(std::int32_t limit) { return byte() % (limit + 1); }

    float value();

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

float Input::value()
{
    using limits = std::numeric_limits<float>;
    const float palette[] = {
        0.0f,          -0.0f,           1.0f,          -1.0f,           0.5f,
        2.0f,          3.0f,            limits::denorm_min(), -limits::denorm_min(),
        limits::min() / 2, limits::min(), limits::max(), -limits::max(),
        limits::infinity(), -limits::infinity(), limits::quiet_NaN(), -limits::quiet_NaN(),
    };
    constexpr int palette_size = sizeof palette / sizeof palette[0];
    const int pick = byte();
    if (pick < palette_size)
        return palette[pick];
    if (pick < 128)
        return static_cast<float>(pick - 72) * 0.25f; // small values of both signs, many ties
    const std::uint32_t bits = word();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

void require(bool holds, const char *what)
{
    if (!holds) {
        std::fprintf(stderr, "core_fuzz: violated: %s\n", what);
        std::abort();
    }
}

bool same_bits(float x, float y)
{
    return std::memcmp(&x, &y, sizeof x) == 0;
}

// What rand() gives after srand(seed) and `draws` earlier calls.
int rand_after(unsigned seed, std::int64_t draws)
{
    std::srand(seed);
    for (std::int64_t i = 0; i < draws; ++i)
        std::rand();
    return std::rand();
}

// A string's bytes as the binding hands them over: `offset` leading bytes
// (so the floats need not be aligned), `floats` values and `tail` bytes
// that do not fill a float. One exact-size block, so reading past the end
// is caught.
std::vector<unsigned char> packed_floats(Input &in, std::int32_t offset, std::int32_t floats,
                                         std::int32_t tail)
{
    std::vector<unsigned char> bytes(offset + floats * sizeof(float) + tail, 0xA5);
    for (std::int32_t i = 0; i < floats; ++i) {
        const float f = in.value();
        std::memcpy(bytes.data() + offset + i * sizeof(float), &f, sizeof f);
    }
    for (std::int32_t i = 0; i < tail; ++i)
        bytes[offset + floats * sizeof(float) + i] = in.byte();
    return bytes;
}

// A value table of n + 1 rows of h floats, each row its own block.
struct Table {
    std::vector<std::vector<float>> storage;
    std::vector<float *> rows;

    Table(Input &in, std::int32_t n, std::int32_t h) : storage(n + 1), rows(n + 1)
    {
        for (std::int32_t r = 0; r <= n; ++r) {
            storage[r].resize(h);
            for (float &v : storage[r])
                v = in.value();
            rows[r] = storage[r].data();
        }
    }

    std::vector<float> flat() const
    {
        std::vector<float> all;
        for (const auto &row : storage)
            all.insert(all.end(), row.begin(), row.end());
        return all;
    }

    void restore(const std::vector<float> &all)
    {
        std::size_t i = 0;
        for (auto &row : storage)
            for (float &v : row)
                v = all[i++];
    }
};

bool same_table(const std::vector<float> &x, const std::vector<float> &y)
{
    if (x.size() != y.size())
        return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same_bits(x[i], y[i]))
            return false;
    }
    return true;
}

// group_score's working arrays at exactly the capacities it asks for.
struct Scratch {
    std::vector<float> rdiffs, cdiffs, rmeds, cmeds;

    Scratch(const std::int32_t *group_ids, std::int32_t n, std::int32_t h)
        : rdiffs(velmora::score_diff_capacity(group_ids, n, h)),
          cdiffs(rdiffs.size()),
          rmeds(velmora::score_median_capacity(n)),
          cmeds(rmeds.size())
    {
    }

    // Leftovers of an earlier call must not matter.
    void poison(float v)
    {
        for (auto *a : {&rdiffs, &cdiffs, &rmeds, &cmeds})
            a->assign(a->size(), v);
    }

    velmora::ScoreScratch view()
    {
        return velmora::ScoreScratch{rdiffs.data(), cdiffs.data(), rmeds.data(), cmeds.data()};
    }
};

struct Rows {
    std::vector<std::int32_t> group_ids;
    std::vector<std::int32_t> set_flags;
};

// Few distinct group ids, so that group runs of several rows are common.
Rows read_rows(Input &in, std::int32_t n, bool any_set_flags)
{
    Rows rows{std::vector<std::int32_t>(n), std::vector<std::int32_t>(n)};
    for (std::int32_t r = 0; r < n; ++r) {
        rows.group_ids[r] = in.upto(2);
        rows.set_flags[r] = any_set_flags ? static_cast<std::int32_t>(in.word()) : in.upto(1);
    }
    return rows;
}

std::int32_t small_table_debug(std::int32_t debug, std::int32_t n, std::int32_t h)
{
    return n <= 3 && h <= 3 ? debug : 0;
}

void fuzz_resample_count(Input &in, unsigned seed)
{
    const std::int32_t k = in.upto(4);
    const std::int32_t cells = k * k;
    std::vector<std::int32_t> draw_counts(cells);
    std::vector<std::int32_t> value_counts(cells);
    std::vector<std::vector<unsigned char>> strings(cells);
    std::vector<const unsigned char *> cell_data(cells);
    for (std::int32_t i = 0; i < cells; ++i) {
        draw_counts[i] = in.upto(4);
        value_counts[i] = draw_counts[i] > 0 ? 1 + in.upto(4) : in.upto(2);
        const std::int32_t offset = in.upto(3);
        strings[i] = packed_floats(in, offset, value_counts[i], in.upto(3));
        cell_data[i] = strings[i].data() + offset;
    }
    const std::int32_t n = in.upto(8);
    const float threshold = std::fabs(in.value());

    const velmora::ResampleGrid grid{k, draw_counts.data(), cell_data.data(),
                                     value_counts.data()};
    const std::int64_t total = velmora::draw_total(grid);
    std::vector<float> drawn(total);

    std::srand(seed);
    const std::int32_t exceeded = velmora::resample_count(grid, n, threshold, drawn.data());
    const int next = std::rand();
    require(exceeded >= 0 && exceeded <= n, "resample_count counts at most n iterations");
    require(next == rand_after(seed, total * n), "resample_count draws once per drawn value");

    std::srand(seed);
    require(velmora::resample_count(grid, n, threshold, drawn.data()) == exceeded,
            "resample_count repeats with the same generator state");
}

void fuzz_group_score(Input &in, std::int32_t debug)
{
    const std::int32_t n = in.upto(6);
    const std::int32_t h = in.upto(4);
    // group_score only compares set flags, so any integers are valid here.
    const Rows rows = read_rows(in, n, in.upto(3) == 0);
    Table table(in, n, h);
    Scratch scratch(rows.group_ids.data(), n, h);
    const velmora::ScoreTable view{table.rows.data(), n, h, rows.group_ids.data(),
                                   rows.set_flags.data()};

    scratch.poison(std::numeric_limits<float>::quiet_NaN());
    const float first = velmora::group_score(view, small_table_debug(debug, n, h), scratch.view());
    scratch.poison(1.0f);
    const float second = velmora::group_score(view, 0, scratch.view());
    require(same_bits(first, second), "the trace and stale scratch leave the score unchanged");
    if (n == 0 || h == 0)
        require(same_bits(second, 0.0f), "a table without rows or columns scores 0");
}

void fuzz_permutation_count(Input &in, unsigned seed, std::int32_t debug)
{
    const std::int32_t n = in.upto(6);
    const std::int32_t h = in.upto(4);
    const std::int32_t count = in.upto(6);
    const Rows rows = read_rows(in, n, false);
    Table table(in, n, h);

    std::vector<velmora::PresentCounts> present(h);
    velmora::count_present(table.rows.data(), n, h, rows.set_flags.data(), present.data());
    const std::int64_t cell_count = velmora::cache_cell_count(n);
    std::vector<bool> selected(cell_count);
    std::int32_t eligible = 0;
    for (const auto &counts : present) {
        if (velmora::is_eligible(counts)) {
            selected[velmora::cache_cell_index(n, counts.set0, counts.set1)] = true;
            ++eligible;
        }
    }

    // The triangle of cache cells; a selected one gets a sample when it is
    // drawn from, any other may be empty.
    std::vector<std::vector<unsigned char>> strings(cell_count);
    std::vector<velmora::CacheCellView> cells(cell_count);
    for (std::int32_t a = 1; a < n; ++a) {
        for (std::int32_t b = 1; b <= n - a; ++b) {
            const std::int64_t index = velmora::cache_cell_index(n, a, b);
            const std::int32_t width = velmora::sample_width(a, b);
            std::int32_t samples = in.upto(3);
            if (samples == 0 && selected[index] && count > 0)
                samples = 1;
            const std::int32_t offset = in.upto(3);
            strings[index] = packed_floats(in, offset, samples * width,
                                           in.upto(4 * width - 1));
            cells[index] = velmora::CacheCellView{strings[index].data() + offset, samples};
        }
    }
    // With count 0 a selected cell may be empty, which the binding's check finds.
    std::int32_t first_empty = -1;
    for (std::int32_t k = 0; k < h && first_empty < 0; ++k) {
        const auto &counts = present[k];
        if (velmora::is_eligible(counts) &&
            cells[velmora::cache_cell_index(n, counts.set0, counts.set1)].samples == 0)
            first_empty = k;
    }
    require(velmora::first_column_without_sample(present.data(), h, cells.data(), n) ==
                first_empty,
            "first_column_without_sample finds the first eligible column with an empty cell");

    Scratch scratch(rows.group_ids.data(), n, h);
    const velmora::ScoreTable view{table.rows.data(), n, h, rows.group_ids.data(),
                                   rows.set_flags.data()};
    const float observed = velmora::group_score(view, 0, scratch.view());
    const std::vector<float> before = table.flat();

    std::srand(seed);
    const std::int32_t reached = velmora::permutation_count(
        table.rows.data(), n, h, rows.group_ids.data(), rows.set_flags.data(), present.data(),
        cells.data(), count, small_table_debug(debug, n, h), scratch.view());
    const int next = std::rand();
    require(reached >= 0 && reached <= count, "permutation_count counts at most count iterations");
    require(next == rand_after(seed, std::int64_t{count} * eligible),
            "permutation_count draws once per eligible column and iteration");
    if (eligible == 0)
        require(reached == (std::isnan(observed) ? 0 : count),
                "an unchanged table reaches the observed score every time");

    const std::vector<float> after = table.flat();
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (!(before[i] >= 0.0f))
            require(same_bits(before[i], after[i]), "entries not present are never overwritten");
    }

    table.restore(before);
    scratch.poison(std::numeric_limits<float>::quiet_NaN());
    std::srand(seed);
    require(velmora::permutation_count(table.rows.data(), n, h, rows.group_ids.data(),
                                       rows.set_flags.data(), present.data(), cells.data(),
                                       count, 0, scratch.view()) == reached,
            "permutation_count repeats with the same generator state");
    require(same_table(table.flat(), after), "a repeated test leaves the same table");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in(data, size);
    const int mode = in.byte() % 3;
    const unsigned seed = in.word();
    const std::uint8_t options = in.byte();
    const std::int32_t debug = options % 8 == 7 ? options : 0;
    switch (mode) {
    case 0:
        fuzz_resample_count(in, seed);
        break;
    case 1:
        fuzz_group_score(in, debug);
        break;
    default:
        fuzz_permutation_count(in, seed, debug);
        break;
    }
    return 0;
}
