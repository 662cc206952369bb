package Kestrune::Velmora;

use strict;
use warnings;

use Carp qw(croak);
use Exporter qw(import);
use Scalar::Util qw(looks_like_number reftype);

our $VERSION = '0.01';

our @EXPORT_OK = qw(
    velmora velmora_v2 velmora_medians velmora_v2_scores seed_rand
    p_value percentile_interval
);
our %EXPORT_TAGS = (all => \@EXPORT_OK);

require XSLoader;
XSLoader::load('Kestrune::Velmora', $VERSION);

my $INF = 9**9**9;

# A finite whole number, given as a number or a numeric string.
sub _is_whole_number {
    my ($value) = @_;
    return looks_like_number($value) && abs($value) != $INF && $value == int $value;
}

sub p_value {
    croak 'Usage: Kestrune::Velmora::p_value(over, count)' unless @_ == 2;
    my ($over, $count) = @_;
    croak 'Kestrune::Velmora::p_value: count is not an integer >= 0'
        unless _is_whole_number($count) && $count >= 0;
    croak 'Kestrune::Velmora::p_value: over is not an integer from 0 to ' . ($count + 0)
        unless _is_whole_number($over) && $over >= 0 && $over <= $count;
    return ($over + 1) / ($count + 1);
}

sub percentile_interval {
    croak 'Usage: Kestrune::Velmora::percentile_interval(values, level)' unless @_ == 2;
    my ($values, $level) = @_;
    my $sub = 'Kestrune::Velmora::percentile_interval';
    croak "$sub: values is not an array reference"
        unless ref $values && (reftype $values // '') eq 'ARRAY';

    # Each element is read once, into a copy: the caller's array stays as it is.
    my @numbers = @$values;
    croak "$sub: values is empty" unless @numbers;
    for my $i (0 .. $#numbers) {
        croak "$sub: values[$i] is not a number" unless looks_like_number($numbers[$i]);
        $numbers[$i] += 0;
        croak "$sub: values[$i] is NaN" if $numbers[$i] != $numbers[$i];
    }
    croak "$sub: level is not a number strictly between 0 and 1"
        unless looks_like_number($level) && $level > 0 && $level < 1;

    my @sorted = sort { $a <=> $b } @numbers;
    return (_quantile(\@sorted, (1 - $level) / 2), _quantile(\@sorted, (1 + $level) / 2));
}

# The quantile at probability $p of sorted numbers: linear interpolation
# between the two order statistics around position ($#sorted * $p).
sub _quantile {
    my ($sorted, $p) = @_;
    my $position = $#$sorted * $p;
    my $index    = int $position;
    my $fraction = $position - $index;
    my $below    = $sorted->[$index];
    return $below if $fraction == 0;
    my $above = $sorted->[ $index + 1 ];
    return $below if $below == $above;
    if ($below == -$INF) {
        # The formula would give inf - inf here: the line from -inf is -inf
        # short of a finite end, and has no points towards +inf.
        return $above == $INF ? $INF - $INF : $below;
    }
    return $below + $fraction * ($above - $below);
}

1;
__END__

=head1 NAME

Kestrune::Velmora - fast resampling statistics over 32-bit floats

=head1 SYNOPSIS

    use Kestrune::Velmora;

    # A 2 x 2 grid of cached values, packed as native 32-bit floats, and how
    # many values each cell contributes to one resample.
    my $cells  = [ [ pack('f<*', 1.2, 0.8, 1.1), pack('f<*', 2.0, 2.4) ],
                   [ pack('f<*', 0.4, 0.9),      pack('f<*', 1.7)      ] ];
    my $draws  = [ [ 3, 2 ],
                   [ 2, 1 ] ];
    my $exceed = Kestrune::Velmora::velmora($cells, $draws, 10_000, 1.0);
    printf "median above 1.0 in %.1f%% of resamples\n", 100 * $exceed / 10_000;

    # A permutation test: 4 measured rows in one group (sets 0, 0, 1, 1),
    # 2 columns, one scale row; the null-sample cache is indexed by the
    # number of present entries of a column in set 0 and in set 1.
    my $table = [ [ 5.0, 4.6, 3.1, 2.9, 1.0 ],      # column 0, scale last
                  [ 2.2, 2.0, 1.9, 2.1, 1.0 ] ];    # column 1
    my @cache;
    $cache[2][2] = pack 'f<*', 3.0, 3.2, 3.1, 2.9, 1.0,    # two null samples
                               2.0, 2.5, 2.2, 2.4, 1.0;    # of 2 + 2 + 1 floats
    $cache[$_->[0]][$_->[1]] //= '' for [1,1], [1,2], [1,3], [2,1], [3,1];
    my $over = Kestrune::Velmora::velmora_v2(\@cache, $table, 4, 2, 1000,
                                             [ 7, 7, 7, 7 ], [ 0, 0, 1, 1 ], 0);
    printf "empirical p = %.3f\n", ($over + 1) / (1000 + 1);

=head1 DESCRIPTION

Two resampling statistics written in C++ for speed. Both take their data as
nested array references and packed float strings that the Perl side
prepares, read them once into plain arrays, and return one integer count.
Every value the computations work with is a 32-bit IEEE float; cache cells
are read in place from the Perl strings and never copied.

Nothing is exported; call the subs by their full names. The module keeps no
state between calls.

=head2 Packed float strings

A cache cell is a string of consecutive 32-bit floats in the machine's byte
order, as made by C<pack('f*', ...)> (on the little-endian machines served,
C<pack('f<*', ...)> is the same). Its value count is its byte length divided
by 4, rounded down: trailing bytes that do not fill a float are ignored. The
string's internal bytes are used as they are, whatever its UTF-8 flag, so
build cells with C<pack> and do not upgrade them.

=head2 Randomness

Every random choice is the next value of the C library's C<rand()> taken
modulo the number of options (no correction for modulo bias). The module
never seeds the generator: a call's result depends on its arguments and on
the generator's state when the call begins. A fresh C<perl> process starts
the generator in its unseeded state (Perl's own C<srand> and C<rand> use a
different generator and do not affect it), so a script that makes the same
calls in the same order gets the same results from one run to the next.

=head1 FUNCTIONS

=head2 velmora

    my $count = Kestrune::Velmora::velmora($pcache, $pcounts, $n, $pthresh);

Median resampling count. The grid is square: its size k is the number of
rows of C<$pcounts>.

=over 4

=item C<$pcache>

Reference to an array of k references to arrays of k packed float strings:
C<< $pcache->[$r][$c] >> is the cache cell of row C<$r>, column C<$c>.

=item C<$pcounts>

Reference to an array of k references to arrays of k non-negative
integers: the number of values drawn from each cell per iteration.

=item C<$n>

The number of iterations, 0 or more.

=item C<$pthresh>

The threshold; its magnitude, rounded to the nearest float, is used.

=back

In each of C<$n> iterations the cells are visited column by column (each
column from row 0 down) and each cell's draw count of values is drawn from
it with replacement. Everything drawn is sorted and its median taken (the
mean of the two middle values, in double precision, for an even count). The
iteration counts when the median's magnitude is strictly greater than the
threshold. Returns the number of iterations that counted; 0 when nothing is
drawn at all.

=head2 velmora_v2

    my $count = Kestrune::Velmora::velmora_v2($pcache, $ptable, $n, $h,
                                              $count, $pgroup, $pset, $debug);

Null-sample permutation test of a group difference score.

=over 4

=item C<$ptable>

The observed table column by column: a reference to an array of C<$h>
references to arrays of C<$n + 1> numbers. Element C<$r> of a column is the
value of measured row C<$r>; element C<$n> is the column's scale value. Each
number is rounded to a float. An entry is I<present> when its float is
greater than or equal to 0 (so negative numbers and NaN mark absent
values).

=item C<$n>, C<$h>

The number of measured rows and of columns, 0 or more.

=item C<$count>

The number of permutation iterations, 0 or more.

=item C<$pgroup>

Reference to an array of C<$n> integer group ids. Rows pair only with the
other rows of their I<group run>, a maximal run of consecutive rows with the
same id, so keep the rows of a group adjacent.

=item C<$pset>

Reference to an array of C<$n> set flags, each 0 or 1.

=item C<$pcache>

The null-sample cache: C<< $pcache->[$a][$b] >> is a packed float string for
the columns that have C<$a> present measured entries in set 0 and C<$b> in
set 1. It holds null samples of C<$a + $b + 1> floats each: one for each
present measured entry of the column in row order, then one for the scale
row. Floats that do not fill a whole sample are ignored. Only the cells with
C<$a> from 1 to C<$n - 1> and C<$b> from 1 to C<$n - $a> are read (all of
them, whether a column uses them or not), so C<< $pcache->[0] >> and the
C<< [$a][0] >> elements may be anything or absent.

=item C<$debug>

Nonzero writes a trace of the computation to standard output (see
L</TRACE>).

=back

The score of a table: every pair of rows of a group run is compared column
by column, where both values are strictly positive. A pair from different
sets gives a between-set difference (the set-0 value minus the set-1 value),
a pair of set-1 rows a within-set difference; each is divided by the
column's scale value and rounded to a float. Each row contributes the median
of its between-set and of its within-set differences. With C<rmed> the
median of the between-set row medians, C<rmad> the largest magnitude among
the between-set row medians on the other side of zero from C<rmed>, and
C<cmad> the median of the magnitudes of the within-set row medians, the
score is C<|rmed| - rmad - cmad>.

The sub scores the observed table, then runs C<$count> iterations. In each,
every column that has present entries in both sets (counted once, on the
observed table) draws one null sample from its cache cell and copies it
over the column's present entries in row order, the scale row included; the
table is not restored between iterations, and an entry that receives a
negative value or NaN stays absent for the rest of the call. The iteration
counts when the new score is greater than or equal to the observed one (never
when either is NaN). Returns the number of iterations that counted; with no
column to refill every iteration counts.

=head1 TRACE

With C<$debug> set, C<velmora_v2> writes C<count = N>, then for every row
with between-set differences a line C<rd ROW PARTNER COLUMN = DIFF> for each
difference as it is recorded, C<posortowane:>, the sorted differences and
C<mediana = MEDIAN>; then C<rdiffs:> and C<cdiffs:> with the row medians, a
summary line C<rmed = ... rmad = ... cmad = ... score = ...> for the
observed table, and after the iterations C<over = N>. The trace is written
with the C library's stdio; the module flushes Perl's STDOUT and then C's
stdout after the summary line and after each of its own two lines, so the
trace appears in order with what the script printed before the call.

=head1 ERRORS

Both subs die (C<croak>) with:

=over 4

=item * C<Usage: Kestrune::Velmora::velmora(pcache, pcounts, n, pthresh)> or
C<Usage: Kestrune::Velmora::velmora_v2(pcache, ptable, n, h, count, pgroup, pset, debug)>
when called with the wrong number of arguments; nothing is read first.

=item * a message naming the sub and the offending argument or element, such
as C<Kestrune::Velmora::velmora: pcounts[2][0] is negative>, for input
outside what the computation can work with: an argument or element that is
not an array reference where one is read, a missing row, cell or element, a
negative C<n>, C<h>, C<count> or draw count, an integer outside the signed
32-bit range, a set flag other than 0 or 1, a cell with a positive draw count
but no whole value, a draw total beyond 2147483647, a cache cell selected by
a refilled column that holds no whole null sample (when C<$count> is at
least 1), or sizes whose working storage cannot be allocated.

=back

Cache cells are read in place: if Perl code that runs while a call reads its
arguments (a tied C<FETCH>, an overloaded conversion, a warning handler)
reassigns a cell read earlier, the call dies with
C<...: pcache[1][0] was changed while the arguments were read>.

Undefined elements are not errors: they read as 0, 0.0 or the empty string,
as Perl converts them. An error raised while a call reads its arguments (for
instance by a tied element's C<FETCH>) leaves nothing allocated behind.

Loading the module checks the version the Perl side expects against the
compiled one, 0.01, and dies with
C<Kestrune::Velmora object version 0.01 does not match $Kestrune::Velmora::VERSION ...>
on a mismatch (a stale build on C<@INC>).

=head1 PERFORMANCE

Each call sizes its working arrays once from its arguments; the iterations
allocate nothing. The cost of an iteration is dominated by its C<rand()>
draws and C<qsort()> calls. See F<bench/> in the distribution.

=head1 LICENSE

This library is free software; you can redistribute it and/or modify it
under the same terms as Perl itself.

=cut
