#!/usr/bin/perl
# How often does the median of a resample of plate measurements exceed a
# threshold? A 6 x 6 plate: each well caches its replicate log2 fold
# changes, and a resample draws as many values from each well as it has
# replicates (wells that failed QC have none and are not drawn from).
use strict;
use warnings;

use Kestrune::Velmora;

srand 2026;    # Perl's own generator, used only to make up the plate data

my $side = 6;
my (@cells, @draws);
for my $row (0 .. $side - 1) {
    for my $col (0 .. $side - 1) {
        my $replicates = $row == 3 && $col == 4 ? 0 : 3 + int rand 4;
        my $effect     = 0.35 + 0.05 * ($col - $row);
        my @values     = map { $effect + gaussian() * 0.6 } 1 .. $replicates;
        $cells[$row][$col] = pack 'f*', @values;
        $draws[$row][$col] = $replicates;
    }
}

my $iterations = 20_000;
my $threshold  = 0.25;
my $exceed = Kestrune::Velmora::velmora(\@cells, \@draws, $iterations, $threshold);

my $drawn = 0;
$drawn += $_ for map { @$_ } @draws;
printf "plate: %d x %d wells, %d values drawn per resample\n", $side, $side, $drawn;
printf "median |log2 FC| > %.2f in %d of %d resamples (%.2f%%)\n",
    $threshold, $exceed, $iterations, 100 * $exceed / $iterations;

sub gaussian {
    my ($u, $v) = (1 - rand, rand);
    return sqrt(-2 * log $u) * cos(6.283185307179586 * $v);
}
