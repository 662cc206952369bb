use strict;
use warnings;
use 5.010;

use ExtUtils::MakeMaker;
use ExtUtils::CppGuess;

my $guess = ExtUtils::CppGuess->new;
$guess->add_extra_compiler_flags('-std=c++20 -Wall -Wextra -Wno-volatile');

my @sources = qw(
    binding/Velmora.cpp
    binding/perl_input.cpp
    binding/velmora_call.cpp
    binding/velmora_v2_call.cpp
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
    OPTIMIZE      => '-O2',
    clean         => { FILES => 'stats/*$(OBJ_EXT) binding/*$(OBJ_EXT)' },
    META_MERGE    => { 'meta-spec' => { version => 2 } },
    $guess->makemaker_options,
);

# MakeMaker's suffix rules leave objects in the top folder; the sources live
# in binding/ and stats/, so write each object next to its source.
package MY;

sub c_o {
    my $self  = shift;
    my $rules = $self->SUPER::c_o(@_);
    $rules =~ s{^(\t.*\$\*\.(?:c|cpp|cxx|cc|C))$}{$1 -o \$@}mg;
    return $rules;
}
