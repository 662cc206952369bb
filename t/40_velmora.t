use strict;
use warnings;
use Test::More;

use List::Util qw(sum);
use Kestrune::Velmora;
use lib 't/lib';
use Velmora::TestUtil qw($INF $NAN floats fresh_perl glibc_rand have_glibc_rand logged_array logged_scalar);

sub velmora { return Kestrune::Velmora::velmora(@_) }

# Results that do not depend on which values are drawn: each cell drawn from
# holds a single value. [name, pcache, pcounts, n, pthresh, expected]
my $five = [ [ floats(5) ] ];
my @cases = (
    [ 'n 0 draws nothing',            $five, [ [1] ], 0, 4, 0 ],
    [ 'value 5 above 4',              $five, [ [1] ], 7, 4, 7 ],
    [ 'value 5 not above 5',          $five, [ [1] ], 7, 5, 0 ],
    [ 'value 5 not above -5',         $five, [ [1] ], 7, -5, 0 ],
    [ 'pthresh -4 acts as 4',         $five, [ [1] ], 7, -4, 7 ],
    [ 'three draws of 5',             $five, [ [3] ], 7, 4.9, 7 ],
    # A single draw an iteration: these iterations make several chunks
    # between signal checks, the last of them shorter than the others.
    [ 'n 300000: every chunk counts its own iterations', $five, [ [1] ], 300_000, 4, 300_000 ],
    [ 'value -4 above 3 in magnitude', [ [ floats(-4) ] ], [ [1] ], 7, 3, 7 ],
    [ 'value -4 not above -4',        [ [ floats(-4) ] ], [ [1] ], 7, -4, 0 ],
    # 0.1 as a double lies below the float nearest 0.1: only a threshold
    # rounded to float keeps that value from counting.
    [ 'pthresh 0.1 rounded to float', [ [ floats(0.1) ] ], [ [1] ], 7, 0.1, 0 ],
    [ 'float 0.1 above 0.0999',       [ [ floats(0.1) ] ], [ [1] ], 7, 0.0999, 7 ],
    # Cells (0,0), (1,0), (0,1), (1,1) hold 1, 5, 3, 2: median (3 + 2) / 2.
    [ 'four cells, median 2.5 above 2.4',
        [ [ floats(1), floats(3) ], [ floats(5), floats(2) ] ], [ [ 1, 1 ], [ 1, 1 ] ], 7, 2.4, 7 ],
    [ 'four cells, median 2.5 not above 2.5',
        [ [ floats(1), floats(3) ], [ floats(5), floats(2) ] ], [ [ 1, 1 ], [ 1, 1 ] ], 7, 2.5, 0 ],
    # Three cells drawn from, holding 1, 5, 3: the median is 3. The fourth is
    # never drawn from, whether it holds nothing or a value that would move
    # the median.
    [ 'three cells, median 3 above 2.9',
        [ [ floats(1), floats(3) ], [ floats(5), '' ] ], [ [ 1, 1 ], [ 1, 0 ] ], 7, 2.9, 7 ],
    [ 'three cells, median 3 not above 3',
        [ [ floats(1), floats(3) ], [ floats(5), '' ] ], [ [ 1, 1 ], [ 1, 0 ] ], 7, 3, 0 ],
    [ 'undrawn cell with a value does not count',
        [ [ floats(1), floats(3) ], [ floats(5), floats(100) ] ], [ [ 1, 1 ], [ 1, 0 ] ], 7, 3, 0 ],
    # The median 1 + 2^-24 is no float; kept as a double it exceeds 1.
    [ 'median between adjacent floats',
        [ [ floats(1), '' ], [ floats(1 + 2**-23), '' ] ], [ [ 1, 0 ], [ 1, 0 ] ], 7, 1, 7 ],
    # 7 bytes hold one value. Read as two, the second would be the tiny
    # value of the bytes ff ff 7f and the string's terminating NUL.
    [ '7-byte cell holds one value',  [ [ floats(5) . "\xff\xff\x7f" ] ], [ [1] ], 40, 4, 40 ],
    [ 'NaN pthresh',                  [ [ floats($INF) ] ], [ [1] ], 7, $NAN, 0 ],
    [ 'infinite pthresh',             [ [ floats($INF) ] ], [ [1] ], 7, $INF, 0 ],
    [ '-infinite pthresh',            [ [ floats($INF) ] ], [ [1] ], 7, -$INF, 0 ],
    [ 'pthresh 1e39 rounds to infinity', [ [ floats($INF) ] ], [ [1] ], 7, 1e39, 0 ],
    [ 'NaN median never counts',      [ [ floats($NAN) ] ], [ [1] ], 7, 0, 0 ],
    [ 'infinite median above 3e38',   [ [ floats(-$INF) ] ], [ [1] ], 7, 3e38, 7 ],
    [ 'total 0 counts nothing',       [ [''] ], [ [0] ], 7, 0, 0 ],
    [ 'empty grid counts nothing',    [], [], 7, 0, 0 ],
    [ 'empty grid ignores pcache',    'not read', [], 7, 0, 0 ],
);
for my $case (@cases) {
    my ($name, @args) = @$case;
    my $expected = pop @args;
    is(velmora(@args), $expected, $name);
}

# Read order, logged by tied arguments and tied rows.
sub logged_grid {
    my ($name, $log, @rows) = @_;
    return logged_array($log, $name, [ map { logged_array($log, "$name\[$_]", $rows[$_]) } 0 .. $#rows ]);
}

for my $n (2, 0) {
    my @log;
    my $cache = logged_grid('pcache', \@log, [ floats(5), floats(6) ], [ floats(7), floats(8) ]);
    my $counts = logged_grid('pcounts', \@log, [ 1, 1 ], [ 1, 1 ]);
    my $iterations = logged_scalar(\@log, 'n',       $n);
    my $threshold  = logged_scalar(\@log, 'pthresh', 4);
    is(velmora($cache, $counts, $$iterations, $$threshold), $n, "logged call, n $n: result");

    my @expected = ('n', 'pcounts:FETCHSIZE', 'pthresh');
    for my $c (0, 1) {
        for my $r (0, 1) {
            push @expected, "pcounts[$r]", "pcounts[$r][$c]", "pcache[$r]", "pcache[$r][$c]";
        }
    }
    is_deeply(\@log, \@expected, "logged call, n $n: each value read once, column by column");
}

# The draws, in a fresh process whose rand() starts unseeded. Cells of
# different sizes and draw counts make the outcome of each iteration depend
# on which rand() value goes to which cell.
SKIP: {
    skip 'needs the C library rand() that glibc_rand() reproduces', 2 unless have_glibc_rand();

    # pcache->[r][c]
    my @values = (
        [ [ 1, 2, 3 ],   [ -5, 7, 100, 0.5, 3 ] ],
        [ [ 10, 20 ],    [ 4, 6, 8 ] ],
    );
    my @counts    = ([ 1, 1 ], [ 2, 1 ]);
    my $threshold = 7;
    my @calls     = ((1) x 30, 25);    # the n of each call, in order

    # Expected counts of the calls, with the cells drawn in the given order.
    my $simulate = sub {
        my (@order) = @_;
        my @stream = glibc_rand(sum(map {@$_} @counts) * sum(@calls));
        my @results;
        for my $n (@calls) {
            my $count = 0;
            for (1 .. $n) {
                my @drawn;
                for my $cell (@order) {
                    my ($r, $c) = @$cell;
                    my $cell_values = $values[$r][$c];
                    push @drawn, $cell_values->[ shift(@stream) % @$cell_values ]
                        for 1 .. $counts[$r][$c];
                }
                @drawn = sort { $b <=> $a } @drawn;
                ++$count if abs $drawn[ $#drawn / 2 ] > $threshold;    # odd total
            }
            push @results, $count;
        }
        return "@results";
    };
    my $column_major = $simulate->([ 0, 0 ], [ 1, 0 ], [ 0, 1 ], [ 1, 1 ]);
    my $row_major    = $simulate->([ 0, 0 ], [ 0, 1 ], [ 1, 0 ], [ 1, 1 ]);
    note "column by column: $column_major";
    note "row by row:       $row_major";
    isnt($column_major, $row_major, 'the fixture tells the two draw orders apart');

    my $code = <<'PERL';
        use Kestrune::Velmora;
        use Velmora::TestUtil qw(floats);
        my ($values, $counts, $threshold, @calls) = @{ eval $ARGV[0] };
        my $cache = [ map { [ map { floats(@$_) } @$_ ] } @$values ];
        print join(' ', map { Kestrune::Velmora::velmora($cache, $counts, $_, $threshold) } @calls);
PERL
    require Data::Dumper;
    my $fixture = Data::Dumper->new([ [ \@values, \@counts, $threshold, @calls ] ])->Terse(1)->Indent(0)->Dump;
    is(fresh_perl($code, $fixture), $column_major, 'draws taken cell by cell, column by column');
}

done_testing;
