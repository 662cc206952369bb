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
        unless ref $values && reftype($values) eq 'ARRAY';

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

    use Kestrune::Velmora qw(velmora velmora_medians velmora_v2 velmora_v2_scores
                             seed_rand p_value percentile_interval);

    # The subs draw from the C library's rand(); Perl's srand does not reach
    # it, seed_rand does.
    seed_rand(2026);

    # A 2 x 2 grid of cache cells, each a string of native 32-bit floats, and
    # how many values each cell contributes to one resample.
    my $cells = [ [ pack('f*', 1.2, 0.8, 1.1), pack('f*', 2.0, 2.4) ],
                  [ pack('f*', 0.4, 0.9),      pack('f*', 1.7)      ] ];
    my $draws = [ [ 3, 2 ],
                  [ 2, 1 ] ];
    my $exceed = velmora($cells, $draws, 10_000, 1.0);
    printf "median above 1.0 in %.1f%% of resamples\n", 100 * $exceed / 10_000;

    # The resampled medians themselves, and the interval holding 95% of them.
    my $medians = velmora_medians($cells, $draws, 10_000);
    printf "95%% of resampled medians in [%.3f, %.3f]\n",
        percentile_interval($medians, 0.95);

    # A permutation test: 4 measured rows in one group (sets 0, 0, 1, 1),
    # 2 columns, each with its scale value last.
    my ($n, $h) = (4, 2);
    my $table = [ [ 5.0, 4.6, 3.1, 2.9, 1.0 ],
                  [ 2.2, 2.0, 1.9, 2.1, 1.0 ] ];
    my ($groups, $sets) = ([ 7, 7, 7, 7 ], [ 0, 0, 1, 1 ]);

    # The null-sample cache: cell [$a][$b] serves the columns with $a present
    # entries in set 0 and $b in set 1, and holds null samples of $a + $b + 1
    # floats (one per present entry, then the scale). The sub reads the whole
    # triangle of cells; here each gets 50 samples of the pooled measurements.
    my @pooled = map { @$_[0 .. $n - 1] } @$table;
    my @cache;
    for my $in_set0 (1 .. $n - 1) {
        for my $in_set1 (1 .. $n - $in_set0) {
            my @floats;
            for (1 .. 50) {
                push @floats, map({ $pooled[ rand @pooled ] } 1 .. $in_set0 + $in_set1), 1.0;
            }
            $cache[$in_set0][$in_set1] = pack 'f*', @floats;
        }
    }
    my $over = velmora_v2(\@cache, $table, $n, $h, 1000, $groups, $sets, 0);
    printf "empirical p = %.3f\n", p_value($over, 1000);

    # The scores behind such a count.
    my ($observed, $scores) = velmora_v2_scores(\@cache, $table, $n, $h, 1000, $groups, $sets);
    printf "observed score %.3f, reached by %d of %d permuted scores\n",
        $observed, scalar(grep { $_ >= $observed } @$scores), scalar @$scores;

=head1 DESCRIPTION

Two resampling statistics written in C++ for speed: C<velmora>, a median
resampling count, and C<velmora_v2>, a null-sample permutation test. Each
has a companion that returns the values behind its count
(C<velmora_medians>, C<velmora_v2_scores>); C<seed_rand> seeds the generator
they all draw from; and two small Perl helpers turn results into a
permutation p-value (C<p_value>) and a bootstrap percentile interval
(C<percentile_interval>).

The computing subs take their data as nested array references and packed
float strings that the Perl side prepares, read them once into plain
arrays, and never change them. The data are 32-bit IEEE floats; cache cells
that are plain strings are read in place from the Perl strings, not copied
(see L</Cells read in place and cells copied>). The module keeps no
state between calls; the one state that calls share is the C library's
random number generator (see L</RANDOM NUMBERS>).

=head2 Exports

Nothing is exported by default. Import the subs you use by name, or all of
them with the C<:all> tag, or call them by their full names:

    use Kestrune::Velmora qw(velmora p_value);
    use Kestrune::Velmora ':all';
    my $count = Kestrune::Velmora::velmora($pcache, $pcounts, $n, $pthresh);

=head2 Packed float strings

Cache cells are native floats: a cell is a string of consecutive 32-bit
floats in the machine's own byte order, as C<pack('f*', ...)> makes them.
Do not pack them with C<< 'f<' >> or C<< 'f>' >>: those fix a byte order,
which is the native one on some machines only. A cell's value count is its
byte length divided by 4, rounded down: trailing bytes that do not fill a
float are ignored. The string's internal bytes are used as they are,
whatever its UTF-8 flag, so build cells with C<pack> and do not upgrade
them.

=head2 Cells read in place and cells copied

A cache cell that holds a plain string, as C<pack> returns it, is read in
place: the call reads the string's own bytes for as long as it runs and
never copies them, so a cache of any size costs no memory beyond the call's
working arrays. A cell that holds an integer is written out as a string in
its own scalar and read in place the same way.

Every other cell is copied into the call's working storage when the call
reads it, and the call uses the copy to its end: a tied scalar or an
element of a tied array (each such cell is fetched once), a number with a
fraction, a reference or an object (its string form, such as a regexp's
pattern or C<ARRAY(0x...)>), a glob. A copy costs the cell's size in memory
for the length of the call; Perl code that changes or frees the original
after it was read does not affect the call.

A cell read in place must stay as it is while the call runs. Perl code can
run during a call: a tied C<FETCH> or an overloaded conversion of a later
argument, a warning handler or a C<:via> layer's C<FLUSH> when C<$debug>
flushes C<STDOUT>, and signal handlers (see L</SIGNALS>). If such code
reassigns, resizes, undefines or frees a cell read in place, the call dies
naming the cell, with C<...: pcache[1][0] was changed while the arguments
were read> or C<...: pcache[1][1] was changed by a signal handler during the
call>. A rewrite of the same length while the arguments are still being
read (C<substr> over a part of the cell, say) is not an error: the
iterations have not started, and they use the new bytes. During the
iterations a signal handler's change of any kind, a rewrite of the same
length included, makes the call die.

So to change cache data from Perl code that may run during a call, let that
code set a flag and change the data after the call returns, or pass the
call cells that it will not touch.

=head1 FUNCTIONS

=head2 velmora

    my $count = velmora($pcache, $pcounts, $n, $pthresh);

Median resampling count. The grid is square: its size k is the number of
rows of C<$pcounts>.

=over 4

=item C<$pcache>: the cache grid

Reference to an array of k references to arrays of k packed float strings:
C<< $pcache->[$r][$c] >> is the cache cell of row C<$r>, column C<$c>.

=item C<$pcounts>: the draw counts

Reference to an array of k references to arrays of k non-negative
integers: the number of values drawn from each cell per iteration.

=item C<$n>: the iteration count

The number of iterations, 0 or more.

=item C<$pthresh>: the threshold

A number; its magnitude, rounded to the nearest float, is used.

=back

Only the k x k cells are read: rows of C<$pcache> past k, and elements past
k in a row of either grid, are ignored (never read).

In each of C<$n> iterations the cells are visited column by column (each
column from row 0 down) and each cell's draw count of values is drawn from
it with replacement. Everything drawn is sorted and its median taken (the
mean of the two middle values, in double precision, for an even count). The
iteration counts when the median's magnitude is strictly greater than the
threshold. Returns the number of iterations that counted; 0 when nothing is
drawn at all.

=head2 velmora_v2

    my $over = velmora_v2($pcache, $ptable, $n, $h, $count, $pgroup, $pset, $debug);

Null-sample permutation test of a group difference score. The arguments,
in call order:

=over 4

=item C<$pcache>: the null-sample cache

C<< $pcache->[$a][$b] >> is a packed float string for the columns that have
C<$a> present measured entries in set 0 and C<$b> in set 1 (see C<$ptable>
for I<present>). It holds null samples of C<$a + $b + 1> floats each: one
for each present measured entry of the column in row order, then one for
the scale row. Floats that do not fill a whole sample are ignored. Only the
cells with C<$a> from 1 to C<$n - 1> and C<$b> from 1 to C<$n - $a> are read
(all of them, whether a column uses them or not); C<< $pcache->[0] >>, the
C<< [$a][0] >> elements and the cells past that triangle are ignored and
may be anything or absent.

=item C<$ptable>: the observed table

The observed table column by column: a reference to an array of C<$h>
references to arrays of C<$n + 1> numbers. Element C<$r> of a column is the
value of measured row C<$r>; element C<$n> is the column's scale value. Each
number is rounded to a float. An entry is I<present> when its float is
greater than or equal to 0 (so negative numbers and NaN mark absent
values). Columns past C<$h>, and elements of a column past C<$n>, are
ignored (never read).

=item C<$n>, C<$h>: the table's size

The number of measured rows and of columns, 0 or more.

=item C<$count>: the permutation count

The number of permutation iterations, 0 or more.

=item C<$pgroup>: the group ids

Reference to an array of C<$n> integer group ids. Rows pair only with the
other rows of their I<group run>, a maximal run of consecutive rows with the
same id, so keep the rows of a group adjacent.

=item C<$pset>: the set flags

Reference to an array of C<$n> set flags, each 0 or 1.

Elements of C<$pgroup> and C<$pset> from index C<$n> on are ignored (never
read).

=item C<$debug>: the trace switch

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
column to refill every iteration counts. C<p_value> turns the count into a
p-value.

=head2 velmora_medians

    my $medians = velmora_medians($pcache, $pcounts, $n);

The medians behind C<velmora>'s count. Takes the first three arguments of
C<velmora> and reads and checks them exactly as C<velmora> does: in the same
order, with the same conversions and the same errors, under its own name
(C<Kestrune::Velmora::velmora_medians: pcounts[2][0] is negative>), and it
takes the same C<rand()> draws in the same order. Returns a reference to an
array of the C<$n> medians, one per iteration in order, each the double that
C<velmora> compares with its threshold; when the draw counts add up to 0,
every median is 0.

From the same generator state, C<velmora($pcache, $pcounts, $n, $pthresh)>
equals the number of medians whose magnitude is greater than that of
C<$pthresh> rounded to a float:

    my $limit = unpack 'f', pack 'f', abs $pthresh;
    seed_rand(1);
    my $count = velmora($pcache, $pcounts, $n, $pthresh);
    seed_rand(1);
    my $medians = velmora_medians($pcache, $pcounts, $n);
    # $count == grep { abs $_ > $limit } @$medians

The array holds C<$n> Perl numbers, so mind the memory for a very large
C<$n>. Called with other than three arguments it dies with
C<Usage: Kestrune::Velmora::velmora_medians(pcache, pcounts, n)>.

=head2 velmora_v2_scores

    my ($observed, $scores) = velmora_v2_scores($pcache, $ptable, $n, $h, $count, $pgroup, $pset);

The scores behind C<velmora_v2>'s count. Takes the arguments of
C<velmora_v2> but C<$debug>, and reads and checks them exactly as
C<velmora_v2> does (the same order, conversions and errors, under its own
name), with the same C<rand()> draws in the same order and without a trace.
Returns a list of two: the observed score, and a reference to an array of
the C<$count> permuted scores in iteration order. Each score is the float
that C<velmora_v2> compares, held exactly in a Perl number.

From the same generator state, C<velmora_v2(..., 0)> with the same
arguments equals the number of scores greater than or equal to the observed
score; a NaN score, or a NaN observed score, never counts:

    seed_rand(1);
    my $over = velmora_v2($pcache, $ptable, $n, $h, $count, $pgroup, $pset, 0);
    seed_rand(1);
    my ($observed, $scores) = velmora_v2_scores($pcache, $ptable, $n, $h, $count, $pgroup, $pset);
    # $over == grep { $_ >= $observed } @$scores

Called with other than seven arguments it dies with
C<Usage: Kestrune::Velmora::velmora_v2_scores(pcache, ptable, n, h, count, pgroup, pset)>.

=head2 seed_rand

    seed_rand($seed);

Seeds the C library's generator, the one that the computing subs draw from,
with C's C<srand(seed)>. C<$seed> is an integer from 0 to 4294967295; anything
else dies with
C<Kestrune::Velmora::seed_rand: seed is not an integer from 0 to 4294967295>.
Returns nothing.

The computing subs never seed the generator themselves. The C standard
defines its unseeded state as the state after C<srand(1)>, so after
C<seed_rand(1)> the subs give the results of a fresh process. Perl's own
C<srand> and C<rand> use another generator: they neither seed nor advance
this one, and C<seed_rand> does not touch theirs. See L</RANDOM NUMBERS>.

=head2 p_value

    my $p = p_value($over, $count);

The permutation p-value C<($over + 1) / ($count + 1)> of a test in which
C<$over> of C<$count> permuted tables scored at least the observed score,
as C<velmora_v2> counts them. C<$count> must be an integer, 0 or more, and
C<$over> an integer from 0 to C<$count>; otherwise it dies with
C<Kestrune::Velmora::p_value: count is not an integer E<gt>= 0> or
C<Kestrune::Velmora::p_value: over is not an integer from 0 to COUNT>.

A permutation p-value is never 0. Under the null hypothesis the observed
table is one of the tables the permutations draw from, so it is counted
with them: once among the tables that reach the observed score, once among
all tables. The plain fraction C<$over / $count> underestimates the
p-value, and gives 0 when no permuted table reaches the observed score, a
claim that random permutations cannot support: the smallest p-value that
C<$count> of them can show is C<1 / ($count + 1)> (Phipson and Smyth, 2010;
see L</SEE ALSO>).

=head2 percentile_interval

    my ($lower, $upper) = percentile_interval(\@values, $level);

The bootstrap percentile interval of C<@values> (for instance the medians
that C<velmora_medians> returns) at a level such as 0.95: the quantile at
C<p = (1 - $level) / 2> as the lower end and the quantile at
C<p = (1 + $level) / 2> as the upper end, returned as a list of two
numbers, lower first.

The quantile is linear interpolation between order statistics, the rule
that R's C<quantile()> (type 7) and numpy's C<percentile()> use by default.
With the N values sorted in ascending order as C<x[0] .. x[N-1]>:

    h = (N - 1) * p
    q = x[floor h] + (h - floor h) * (x[floor h + 1] - x[floor h])

When C<h> is a whole number, or the two neighbours are equal, C<q> is
C<x[floor h]> itself (so a single value is both ends). Everything is
computed in Perl's double precision as written; for the level 0.95 the
lower C<p> is C<(1 - 0.95) / 2>, which is 0.025000000000000022, not exactly
0.025. Infinite values are allowed: between -inf and a finite value the
quantile is -inf, between a finite value and +inf it is +inf, and between
-inf and +inf it is NaN.

Each element of C<@values> is read once, and the array is left as it is
(the sort works on a copy). Numeric strings are taken as their numbers.
It dies with a message that names the argument when C<values> is not an
array reference or is empty, when an element is not a number or is NaN
(C<Kestrune::Velmora::percentile_interval: values[3] is NaN>), and when
C<$level> is not a number strictly between 0 and 1 (NaN included).

=head1 RANDOM NUMBERS

Every random choice is the next value of the C library's C<rand()> taken
modulo the number of options (no correction for modulo bias): C<velmora>
and C<velmora_medians> draw once for each value drawn, C<velmora_v2> and
C<velmora_v2_scores> once for each refilled column in each iteration. The
computing subs never seed the generator, so a call's result depends on its
arguments and on the generator's state when the call begins.

There is one such generator per process, and everything in the process
shares it:

=over 4

=item * A fresh C<perl> process starts it in its unseeded state, the state
after C<srand(1)>: a script that makes the same calls in the same order gets
the same results from one run to the next.

=item * Perl's C<srand> and C<rand> use another generator. Only
C<seed_rand> (or other C code in the process that calls C<srand>) seeds this
one.

=item * C<fork> copies its state: forked workers all draw the same numbers,
unless each seeds it with its own number.

=item * Threads share it: the draws of calls running in several threads at
once interleave, and their results change from run to run.

=back

So in a script that runs many tests, a test's result depends on how many
draws the tests before it took, in its process: drop a test, reorder them
or spread them over worker processes, and the results change. Seed each
test with its own number before it runs, and its result depends only on its
own input and that number, wherever and after whatever it runs; rerunning
one test alone reproduces its result:

    for my $test (1 .. @tests) {
        seed_rand($test);
        push @over, velmora_v2(@{ $tests[ $test - 1 ] });
    }

The numbering above starts at 1 because the GNU C library treats the seed 0
as 1. F<examples/many_tests.pl> spreads such tests over worker processes.

=head1 SIGNALS

Perl runs signal handlers only between operations (see
L<perlipc/"Deferred Signals (Safe Signals)">). A long call of these subs
delivers pending signals while it runs, between chunks of a few milliseconds
of work. A chunk holds at least one iteration, so where one iteration alone
takes longer (a resample of a hundred thousand draws, a table of a hundred
thousand columns) a signal waits for the iteration in progress:

=over 4

=item * A handler that dies (a timeout through C<alarm>, say) ends the call
cleanly, with the handler's error and nothing left allocated.

=item * A handler that returns lets the call go on, and the result is the
same as without the signal, unless the handler itself drew from the C
generator (C<seed_rand>, or another call of these subs) or changed the
input. A returning handler that changes a cache cell that the call reads in
place, by reassigning, resizing, undefining it or rewriting its bytes even
at the same length, makes the call die with
C<...: pcache[1][1] was changed by a signal handler during the call>, naming
the first such cell. Cells that the call copied are not affected (see
L</Cells read in place and cells copied>).

=back

To find such changes the call takes a checksum of the cells it reads in
place just before the handlers of a pending signal run, and compares it
after they return: two passes over the cells' bytes for each signal that
arrives during a call (about half a millisecond per MB of cells on a
current machine), and nothing at all in a call that no signal interrupts.

A timeout:

    my $over = eval {
        local $SIG{ALRM} = sub { die "timeout\n" };
        alarm 60;
        my $result = velmora_v2($pcache, $ptable, $n, $h, 10_000_000, $pgroup, $pset, 0);
        alarm 0;
        $result;
    };
    if (!defined $over) {
        die $@ unless $@ eq "timeout\n";
        warn "no result within 60 seconds\n";
    }

=head1 TRACE

With C<$debug> set, C<velmora_v2> writes C<count = N>, then for every row
with between-set differences a line C<rd ROW PARTNER COLUMN = DIFF> for each
difference as it is recorded, C<posortowane:>, the sorted differences and
C<mediana = MEDIAN>; then C<rdiffs:> and C<cdiffs:> with the row medians, a
summary line C<rmed = ... rmad = ... cmad = ... score = ...> for the
observed table, and after the iterations C<over = N>.

The trace is written with the C library's stdio to C's standard output,
that is to file descriptor 1, whatever Perl's C<STDOUT> is at the time. An
in-memory C<STDOUT> (C<open STDOUT, 'E<gt>', \$buffer>) or a tied one does
not capture it, and C<STDOUT>'s PerlIO layers do not apply to it. If
descriptor 1 was closed and reopened, the trace lands in whatever file now
holds it; reopening C<STDOUT> itself on a file keeps it on descriptor 1 and
so catches the trace too. Errors in writing the trace are not reported.

With C<$debug> set the call flushes Perl's C<STDOUT> once, before the
computation starts, so the trace follows what the script printed before the
call; C's standard output is flushed after the summary line and after each
of the two lines C<count = N> and C<over = N>, so what the script prints
after the call follows the trace.

=head1 ERRORS

The computing subs die (C<croak>) with:

=over 4

=item * C<Usage: Kestrune::Velmora::velmora(pcache, pcounts, n, pthresh)>,
C<Usage: Kestrune::Velmora::velmora_v2(pcache, ptable, n, h, count, pgroup, pset, debug)>
or the usage line of C<velmora_medians> or C<velmora_v2_scores> (see
their descriptions) when called with the wrong number of arguments; nothing
is read first.

=item * a message naming the sub and the offending argument or element, such
as C<Kestrune::Velmora::velmora: pcounts[2][0] is negative>, for input
outside what the computation can work with: an argument or element that is
not an array reference where one is read, a missing row, cell or element, a
negative C<n>, C<h>, C<count> or draw count, an integer outside the signed
32-bit range, a set flag other than 0 or 1, a cell with a positive draw count
but no whole value, a draw total beyond 2147483647, a cache cell selected by
a refilled column that holds no whole null sample (when C<$count> is at
least 1), or sizes whose working storage cannot be allocated.

=item * C<...: pcache[1][0] was changed while the arguments were read>, when
Perl code that runs while the call reads its arguments (a tied C<FETCH>, an
overloaded conversion, a warning handler, a layer's C<FLUSH>) reassigns,
resizes or undefines a cache cell read earlier: plain cells are read in
place, so the call cannot go on with them (see
L</Cells read in place and cells copied>).

=item * C<...: pcache[1][1] was changed by a signal handler during the call>,
for a signal handler that returns after it changed a cell read in place in
any way, a rewrite of the same length included (see L</SIGNALS>).

=back

How values are read:

=over 4

=item * The arguments are held for the call: Perl code run by a read (a
C<FETCH> that clears the array the arguments were passed from, say) does
not disturb the call, which goes on with the values it was given.

=item * Integers are read as Perl converts them (C<12.7> reads as 12). An
integer that does not fit the signed 32-bit range croaks, whether it is a
plain number or an object whose overloaded numeric value is 2**64 or more,
or infinite:
C<Kestrune::Velmora::velmora: n is outside the signed 32-bit integer range>.

=item * A cache cell that holds a tied scalar is read by one C<FETCH> of its
own, into a copy of the fetched bytes: one tied scalar in two cells is
fetched twice, and each cell keeps what its fetch returned. Plain string
cells are read in place; cells that are not plain strings are copied (see
L</Cells read in place and cells copied>).

=item * Undefined elements are not errors: they read as 0, 0.0 or the empty
string, as Perl converts them.

=item * An error raised while a call reads its arguments (for instance by a
tied element's C<FETCH>) leaves nothing allocated behind.

=back

C<seed_rand>, C<p_value> and C<percentile_interval> name their argument in
their errors as well (see their descriptions).

Loading the module checks the compiled library's version, 0.01, against the
version of this file, which the loader passes to it. A library left from
another build on C<@INC> makes C<use Kestrune::Velmora> die with
C<Kestrune::Velmora object version 0.01 does not match bootstrap parameter 0.02>
(with the versions of the case at hand); rebuild and reinstall.

=head1 PERFORMANCE

Each call sizes its working arrays once from its arguments; the iterations
allocate nothing. The cost of an iteration is dominated by its C<rand()>
draws and C<qsort()> calls. C<velmora_medians> and C<velmora_v2_scores> add
one Perl number per iteration to their result. See F<bench/> in the
distribution.

=head1 BUGS

Please report bugs to the distribution's authors (see L</AUTHOR>), with a
short script that shows the fault, its output, and the output of
C<perl -V>.

Known limits:

=over 4

=item * The random numbers are the C library's C<rand()>, taken modulo the
number of options without correcting the modulo bias. Their quality and
range (C<RAND_MAX>) depend on the C library, and so do the results: the
same seed gives the same results with the same C library only. A cell that
holds more values or null samples than C<RAND_MAX + 1> has some that are
never drawn.

=item * One generator serves the whole process (see L</RANDOM NUMBERS>).

=item * Counts, sizes and indices are signed 32-bit integers; the grid of
C<velmora> has at most 46340 rows.

=item * The trace bypasses Perl's I/O (see L</TRACE>).

=item * Cells are native floats: a cache packed on a machine of the other
byte order must be packed again.

=back

=head1 SEE ALSO

L<perlfunc/pack> for packing the cells; L<perlfunc/srand>, whose generator
is not the one these subs use; L<perlfunc/fork>, L<perlfunc/alarm> and
L<perlipc> for workers, timeouts and signals; L<Exporter>.

B. Phipson and G. K. Smyth (2010), "Permutation P-values should never be
zero: calculating exact P-values when permutations are randomly drawn",
I<Statistical Applications in Genetics and Molecular Biology> 9(1),
article 39.

=head1 AUTHOR

Kestrune::Velmora developers

=head1 COPYRIGHT AND LICENSE

Copyright (C) 2026 by the Kestrune::Velmora developers.

This library is free software; you can redistribute it and/or modify it
under the same terms as Perl itself.

=cut
