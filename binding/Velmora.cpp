// Kestrune::Velmora: the bootstrap entry, the two sub entries and the trace
// flush. The argument reading of each sub lives in its own *_call.cpp.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "../stats/trace.hpp"
#include "calls.hpp"

namespace {

constexpr const char module_version[] = "0.01";

// The file the subs are defined in, as perl reports it.
constexpr const char source_file[] = "Velmora.cpp";

constexpr const char velmora_usage[] = "pcache, pcounts, n, pthresh";
constexpr const char velmora_v2_usage[] = "pcache, ptable, n, h, count, pgroup, pset, debug";

// Stores the count in the sub's target and returns it as the one result.
#define RETURN_COUNT(count)                                                                        \
    STMT_START {                                                                                   \
        sv_setiv(TARG, static_cast<IV>(count));                                                    \
        SvSETMAGIC(TARG);                                                                          \
        ST(0) = TARG;                                                                              \
        XSRETURN(1);                                                                               \
    }                                                                                              \
    STMT_END

XS_INTERNAL(xs_velmora)
{
    dXSARGS;
    if (items != 4)
        Perl_croak(aTHX_ "Usage: %s(%s)", velmora_binding::velmora_name, velmora_usage);
    dXSTARG;
    // The scope holds the call's working storage, freed on return and on croak.
    ENTER;
    const std::int32_t count = velmora_binding::call_velmora(aTHX_ ST(0), ST(1), ST(2), ST(3));
    LEAVE;
    RETURN_COUNT(count);
}

XS_INTERNAL(xs_velmora_v2)
{
    dXSARGS;
    if (items != 8)
        Perl_croak(aTHX_ "Usage: %s(%s)", velmora_binding::velmora_v2_name, velmora_v2_usage);
    dXSTARG;
    ENTER;
    const std::int32_t count = velmora_binding::call_velmora_v2(aTHX_ ST(0), ST(1), ST(2), ST(3),
                                                                ST(4), ST(5), ST(6), ST(7));
    LEAVE;
    RETURN_COUNT(count);
}

} // namespace

namespace velmora {

// The trace goes through C's stdout while the script's own output sits in
// perl's STDOUT buffer: flush perl's first, then C's, so that the trace comes
// out here and after whatever the script printed before the call.
void flush_stdout()
{
    dTHX;
    PerlIO_flush(PerlIO_stdout());
    std::fflush(stdout);
}

} // namespace velmora

// Called by the extension loader as boot_Kestrune__Velmora(module[, version]).
// Checks the version the loading code expects against module_version, then
// installs the subs.
XS_EXTERNAL(boot_Kestrune__Velmora)
{
    dXSARGS;
    if (items < 1)
        croak_xs_usage(cv, "module, ...");

    const char *module = SvPV_nolen(ST(0));
    SV *version = nullptr;
    const char *source = nullptr; // package variable name, or null for the bootstrap parameter
    if (items >= 2) {
        version = ST(1);
    } else {
        source = "XS_VERSION";
        version = get_sv(Perl_form(aTHX_ "%s::%s", module, source), 0);
        if (!version || !SvOK(version)) {
            source = "VERSION";
            version = get_sv(Perl_form(aTHX_ "%s::%s", module, source), 0);
        }
    }

    if (version) {
        const bool matches = SvOK(version) && std::strcmp(SvPV_nolen(version), module_version) == 0;
        if (!matches) {
            // An undefined version renders as "" without an "uninitialized" warning.
            SV *shown = SvOK(version) ? version : sv_2mortal(newSVpvs(""));
            if (source)
                Perl_croak(aTHX_ "%s object version %s does not match %s%s%s%s %" SVf, module,
                           module_version, "$", module, "::", source, SVfARG(shown));
            Perl_croak(aTHX_ "%s object version %s does not match %s%s%s%s %" SVf, module,
                       module_version, "", "", "", "bootstrap parameter", SVfARG(shown));
        }
    }

    newXS("Kestrune::Velmora::velmora", xs_velmora, source_file);
    newXS("Kestrune::Velmora::velmora_v2", xs_velmora_v2, source_file);
    XSRETURN_YES;
}
