use strict;
use warnings;
use 5.010;

use ExtUtils::MakeMaker;
use ExtUtils::CppGuess;

# perl's headers still use volatile parameters, which C++20 deprecates.
my $cxx_flags = '-std=c++20 -Wall -Wextra';
my $guess     = ExtUtils::CppGuess->new;
$guess->add_extra_compiler_flags("$cxx_flags -Wno-volatile");

my @sources = qw(
    binding/Velmora.cpp
    binding/perl_input.cpp
    binding/scratch.cpp
    binding/held_input.cpp
    binding/velmora_call.cpp
    binding/velmora_v2_call.cpp
    binding/seed_rand_call.cpp
    stats/resample_count.cpp
    stats/group_score.cpp
    stats/permutation_count.cpp
);
(my $objects = join ' ', @sources) =~ s/\.cpp\b/\$(OBJ_EXT)/g;

WriteMakefile(
    NAME               => 'Kestrune::Velmora',
    VERSION_FROM       => 'perl/Kestrune/Velmora.pm',
    ABSTRACT_FROM      => 'perl/Kestrune/Velmora.pm',
    AUTHOR             => 'Kestrune::Velmora developers',
    LICENSE            => 'perl_5',
    MIN_PERL_VERSION   => '5.010',
    CONFIGURE_REQUIRES => {
        'ExtUtils::MakeMaker' => '6.64',
        'ExtUtils::CppGuess'  => '0.15',
    },
    TEST_REQUIRES => { 'Test::More' => '0.88' },
    PM            => { 'perl/Kestrune/Velmora.pm' => '$(INST_LIB)/Kestrune/Velmora.pm' },
    MAN3PODS      => { 'perl/Kestrune/Velmora.pm' => '$(INST_MAN3DIR)/Kestrune::Velmora.$(MAN3EXT)' },
    OBJECT        => $objects,
    depend        => { '$(OBJECT)' => join(' ', glob('binding/*.hpp stats/*.hpp')) },
    OPTIMIZE      => '-O2',
    clean         => { FILES => 'stats/*$(OBJ_EXT) binding/*$(OBJ_EXT) build' },
    $guess->makemaker_options,
);

# The rules for the C++ side that perl does not drive: the core's unit tests
# (run by `make test` after the Perl tests), the sanitizer build, the fuzzer
# and the benchmark. Each lives in its own mk/*.mk and is appended as is.
sub MY::postamble {
    my $cxx   = $guess->compiler_command =~ s/\s.*//r;
    my $gtest = have_gtest($cxx) ? 1 : 0;
    my $text  = <<"MAKE";

CXX = $cxx
CORE_CXXFLAGS = $cxx_flags -O2
CORE_SOURCES = stats/resample_count.cpp stats/group_score.cpp stats/permutation_count.cpp
CORE_HEADERS = stats/ordering.hpp stats/trace.hpp stats/resample_count.hpp stats/group_score.hpp stats/permutation_count.hpp stats/chunking.hpp
HAVE_GTEST = $gtest
MAKE
    for my $fragment (sort glob 'mk/*.mk') {
        open my $in, '<', $fragment or die "$fragment: $!";
        $text .= "\n# --- $fragment\n" . do { local $/; <$in> };
    }
    return $text;
}

# GoogleTest is optional for a CPAN user: without it `make test` runs the Perl
# tests and says that the C++ core tests were skipped.
sub have_gtest {
    my ($cxx) = @_;
    require File::Temp;
    my $dir = File::Temp->newdir;
    my $src = "$dir/probe.cpp";
    open my $out, '>', $src or return 0;
    print {$out} "#include <gtest/gtest.h>\nTEST(Probe, Links) { EXPECT_EQ(1, 1); }\n";
    close $out;
    return system("$cxx -std=c++20 $src -o $dir/probe -lgtest -lgtest_main -pthread >/dev/null 2>&1") == 0;
}

# MakeMaker's suffix rules leave objects in the top folder; the sources live
# in binding/ and stats/, so write each object next to its source.
package MY;

sub c_o {
    my $self  = shift;
    my $rules = $self->SUPER::c_o(@_);
    $rules =~ s{^(\t.*\$\*\.(?:c|cpp|cxx|cc|C))$}{$1 -o \$@}mg;
    return $rules;
}
