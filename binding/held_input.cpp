#include <cstdint>

#include "held_input.hpp"

namespace velmora_binding {

AV *read_argument_array(pTHX_ SV *value, const ValueName &name)
{
    AV *array = read_array_ref(aTHX_ value, name);
    SvREFCNT_inc_simple_void_NN(array);
    SAVEFREESV(array);
    return array;
}

namespace {

void release_cells(pTHX_ void *pointer)
{
    const HeldCells *held = static_cast<const HeldCells *>(pointer);
    for (std::int64_t i = 0; i < held->count; ++i)
        SvREFCNT_dec(held->cells[i].owner);
}

} // namespace

HeldCells *hold_cells(pTHX_ std::int64_t capacity, const char *sub)
{
    auto *held = scratch_array<HeldCells>(aTHX_ 1, sub);
    held->cells = scratch_array<HeldCell>(aTHX_ capacity, sub);
    held->count = 0;
    // Registered after the storage, so it runs before the storage is freed.
    SAVEDESTRUCTOR_X(release_cells, held);
    return held;
}

const char *read_held_cell(pTHX_ HeldCells &held, SV *cell, std::int32_t first,
                           std::int32_t second, STRLEN &length)
{
    SvREFCNT_inc_simple_void_NN(cell);
    HeldCell &entry = held.cells[held.count++];
    entry.owner = cell;
    entry.bytes = SvPV(cell, length);
    entry.length = length;
    // Other strings (a reference's or an overload's) belong to this call's
    // scope or to a temporary, where no Perl code can reach them.
    entry.own_buffer = SvPOKp(cell) && SvPVX_const(cell) == entry.bytes;
    entry.first = first;
    entry.second = second;
    return entry.bytes;
}

void check_held_cells(pTHX_ const HeldCells &held, const char *sub, const char *what)
{
    for (std::int64_t i = 0; i < held.count; ++i) {
        const HeldCell &cell = held.cells[i];
        if (!cell.own_buffer)
            continue;
        if (!SvPOKp(cell.owner) || SvPVX_const(cell.owner) != cell.bytes ||
            SvCUR(cell.owner) != cell.length)
            croak_value(aTHX_ element_name(sub, what, cell.first, cell.second),
                        "was changed while the arguments were read");
    }
}

} // namespace velmora_binding
