#!/usr/bin/perl
# A permutation test of a treatment effect across donors. Each donor gives
# paired control (set 0) and treated (set 1) samples, measured on a panel of
# markers; the last row of each marker holds its scale (a pooled standard
# deviation). Missing measurements are negative. The null-sample cache holds,
# for every split of present values (a controls, b treated), null samples of
# a + b values and a scale drawn from the pooled data of all markers.
use strict;
use warnings;

use Kestrune::Velmora qw(velmora_v2 p_value);

srand 7;    # Perl's own generator, used only to make up the data

my @donors  = (1, 1, 1, 1, 2, 2, 2, 3, 3, 3, 3);   # group id per row
my @sets    = (0, 0, 1, 1, 0, 1, 1, 0, 0, 1, 1);   # control / treated
my $rows    = @donors;
my $markers = 24;

# Columns are markers; markers 0 .. 5 respond to the treatment.
my @table;
for my $marker (0 .. $markers - 1) {
    my $shift = $marker < 6 ? 1.2 : 0;
    my @column;
    for my $row (0 .. $rows - 1) {
        my $level = 6 + $donors[$row] * 0.5 + ($sets[$row] ? 0 : $shift);
        push @column, rand() < 0.08 ? -1 : $level + gaussian() * 0.4;
    }
    push @column, 0.4 + rand 0.2;    # the scale row
    push @table, \@column;
}
my @pooled = grep { $_ >= 0 } map { @{$_}[0 .. $rows - 1] } @table;

my @cache;
for my $in_control (1 .. $rows - 1) {
    for my $in_treated (1 .. $rows - $in_control) {
        my @samples;
        for (1 .. 50) {
            push @samples, map({ $pooled[ rand @pooled ] } 1 .. $in_control + $in_treated), 0.4 + rand 0.2;
        }
        $cache[$in_control][$in_treated] = pack 'f*', @samples;
    }
}

my $iterations = 2_000;
my $over = velmora_v2(\@cache, \@table, $rows, $markers, $iterations, \@donors, \@sets, 0);

printf "%d rows in %d donors, %d markers, %d permutations\n", $rows, 3, $markers, $iterations;
printf "permuted tables scoring at least the observed score: %d\n", $over;
printf "empirical p-value: %.4f\n", p_value($over, $iterations);

sub gaussian {
    my ($u, $v) = (1 - rand, rand);
    return sqrt(-2 * log $u) * cos(6.283185307179586 * $v);
}
