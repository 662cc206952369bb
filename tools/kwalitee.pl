#!/usr/bin/perl
# The kwalitee of the distribution tarball by Module::CPANTS::Analyse: fails
# when any indicator fails, except the few accepted below.
#
#   perl tools/kwalitee.pl Kestrune-Velmora-0.01.tar.gz
use strict;
use warnings;

use Module::CPANTS::Analyse;

my %accepted = (
    proper_libs => 'the loader lives in perl/, not lib/, by design',
    # An experimental indicator. Add META_MERGE resources => { repository => ... }
    # to Makefile.PL once the code has a public home, and drop this entry.
    meta_yml_has_repository_resource => 'the distribution has no public repository to link to yet',
);

my ($tarball) = @ARGV;
die "usage: $0 TARBALL\n" unless defined $tarball && -f $tarball;

my $analyser = Module::CPANTS::Analyse->new({ dist => $tarball });
$analyser->run;
my $result = $analyser->d;

my ($passed, @failed) = (0);
for my $indicator (sort { $a->{name} cmp $b->{name} } $analyser->mck->get_indicators) {
    my $name = $indicator->{name};
    next if $indicator->{needs_db};
    if ($result->{kwalitee}{$name}) {
        $passed++;
    }
    elsif ($accepted{$name}) {
        print "kwalitee: $name fails, accepted: $accepted{$name}\n";
    }
    else {
        my $detail = $result->{error}{$name};
        $detail = join ', ', @$detail if ref $detail eq 'ARRAY';
        push @failed, "  $name: $indicator->{error}\n"
            . (defined $detail && length $detail ? "    found: $detail\n" : '')
            . "    remedy: $indicator->{remedy}\n";
    }
}

if (@failed) {
    print "kwalitee: failing indicators of $tarball:\n", @failed;
    exit 1;
}
print "kwalitee: all $passed other indicators pass for $tarball\n";
