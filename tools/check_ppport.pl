#!/usr/bin/perl
# Devel::PPPort's scan of the binding for the lowest perl the distribution
# declares. Fails when the scan finds perl API that this perl lacks, or that
# only ppport.h would provide (the module does not include ppport.h).
#
#   perl tools/check_ppport.pl build/ppport.h 5.016 binding/*.cpp binding/*.hpp
#
# The scan knows the first perl of the documented API only. The boot API
# that newer perls add (dXSBOOTARGSAPIVERCHK, newXS_deffile, xs_boot_epilog:
# 5.22) is not documented, so code that uses it under a guard such as
# `#ifdef dXSBOOTARGSAPIVERCHK` passes as is, and a missing guard goes
# unseen: review those by hand.
use strict;
use warnings;

my ($ppport, $version, @files) = @ARGV;
die "usage: $0 PPPORT_H VERSION FILE...\n" unless @files;

# Names the scan reports although the declared perl has them.
my %allowed = (
    # perl.h defines pTHX_ since 5.6.0, as it does pTHX; the scan's table
    # knows pTHX_ only as ppport.h's own.
    'pTHX_' => 1,
);

my @report = qx{"$^X" "$ppport" --compat-version=$version --cplusplus --nohints --nochanges --nofilter @files};
die "$ppport failed\n" if $?;

my ($file, @found);
for (@report) {
    if (/^=== Analyzing (\S+) ===$/) {
        $file = $1;
    }
    # "*** WARNING: Uses X, which may not be portable below perl V, ..." for
    # API newer than the declared perl; "Uses X[, which depends on ...]" for
    # API that perl lacks and ppport.h provides.
    elsif (/^(?:\*\*\* WARNING: )?Uses (\w+)\b/ && !$allowed{$1}) {
        push @found, "$file: $_";
    }
}

if (@found) {
    print "The binding uses perl API newer than perl $version:\n", @found;
    exit 1;
}
printf "Devel::PPPort: the %d binding files need no perl newer than %s\n", scalar @files, $version;
