#include <cstdint>
#include <cstdlib>

#include "perl_input.hpp"

namespace velmora_binding {

void croak_value(pTHX_ const ValueName &name, const char *message)
{
    if (name.second >= 0)
        Perl_croak(aTHX_ "%s: %s[%" IVdf "][%" IVdf "] %s", name.sub, name.what,
                   static_cast<IV>(name.first), static_cast<IV>(name.second), message);
    if (name.first >= 0)
        Perl_croak(aTHX_ "%s: %s[%" IVdf "] %s", name.sub, name.what,
                   static_cast<IV>(name.first), message);
    Perl_croak(aTHX_ "%s: %s %s", name.sub, name.what, message);
}

std::int32_t read_int32(pTHX_ SV *value, const ValueName &name)
{
    const IV converted = SvIV(value);
    // A huge unsigned value reads back as a negative IV; the flag tells it apart.
    const bool too_large_unsigned = SvIsUV(value) && converted < 0;
    if (too_large_unsigned || converted < INT32_MIN || converted > INT32_MAX)
        croak_value(aTHX_ name, "is outside the signed 32-bit integer range");
    return static_cast<std::int32_t>(converted);
}

std::int32_t read_count(pTHX_ SV *value, const ValueName &name)
{
    const std::int32_t count = read_int32(aTHX_ value, name);
    if (count < 0)
        croak_value(aTHX_ name, "is negative");
    return count;
}

namespace {

void free_scratch(pTHX_ void *block)
{
    PERL_UNUSED_CONTEXT;
    std::free(block);
}

} // namespace

void *scratch_alloc(pTHX_ std::int64_t count, std::size_t size, const char *sub)
{
    // Callers form counts in 64 bits from 32-bit sizes; refuse what cannot be
    // addressed before multiplying.
    const std::uint64_t limit = static_cast<std::uint64_t>(PTRDIFF_MAX) / size;
    if (count < 0 || static_cast<std::uint64_t>(count) > limit)
        Perl_croak(aTHX_ "%s: the working storage for these sizes cannot be formed", sub);
    const std::size_t bytes = static_cast<std::size_t>(count) * size;
    void *block = std::malloc(bytes > 0 ? bytes : 1);
    if (!block)
        Perl_croak(aTHX_ "%s: out of memory for %" UVuf " bytes of working storage", sub,
                   static_cast<UV>(bytes));
    SAVEDESTRUCTOR_X(free_scratch, block);
    return block;
}

} // namespace velmora_binding
