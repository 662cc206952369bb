use strict;
use warnings;
use Test::More;

use lib 't/lib';
use Velmora::TestUtil qw($INF $NAN floats fresh_perl glibc_rand have_glibc_rand logged_array logged_scalar);
use Kestrune::Velmora;

# velmora_v2: the order in which the arguments are read, the edge cases of the
# permutation test, and the random draws against a Perl model of the test.

my $sub = \&Kestrune::Velmora::velmora_v2;

# Calls velmora_v2 with every argument, array and element tied to one log.
# %in: n, h, count, debug (numbers), group, set (arrays), table (columns),
# cache (array of arrays of strings). Returns the result and the log.
sub logged_call {
    my (%in) = @_;
    my @log;
    my $table = logged_array(\@log, 'ptable',
        [ map { logged_array(\@log, "ptable[$_]", $in{table}[$_]) } 0 .. $#{ $in{table} } ]);
    my $cache = logged_array(\@log, 'pcache',
        [ map { logged_array(\@log, "pcache[$_]", $in{cache}[$_]) } 0 .. $#{ $in{cache} } ]);
    my %arg = (
        pcache => logged_scalar(\@log, 'pcache', $cache),
        ptable => logged_scalar(\@log, 'ptable', $table),
        pgroup => logged_scalar(\@log, 'pgroup', logged_array(\@log, 'pgroup', $in{group})),
        pset   => logged_scalar(\@log, 'pset',   logged_array(\@log, 'pset',   $in{set})),
        map { $_ => logged_scalar(\@log, $_, $in{$_}) } qw(n h count debug),
    );
    # The tied scalars themselves are passed (no copy through a list), so
    # their FETCH runs when the module reads them.
    my $result = $sub->(${ $arg{pcache} }, ${ $arg{ptable} }, ${ $arg{n} }, ${ $arg{h} },
                        ${ $arg{count} }, ${ $arg{pgroup} }, ${ $arg{pset} }, ${ $arg{debug} });
    return ($result, \@log);
}

# The reads velmora_v2 makes for n rows and h columns, in order.
sub expected_log {
    my ($n, $h) = @_;
    my @log = qw(n h count debug);
    for my $i (0 .. $n - 1) {
        push @log, ($i == 0 ? 'pgroup' : ()), "pgroup[$i]", ($i == 0 ? 'pset' : ()), "pset[$i]";
    }
    for my $k (0 .. $h - 1) {
        push @log, 'ptable' if $k == 0;
        push @log, "ptable[$k]", "ptable[$k][$_]" for 0 .. $n;
    }
    my $first = 1;
    for my $a (1 .. $n - 1) {
        for my $b (1 .. $n - $a) {
            push @log, ($first ? 'pcache' : ()), "pcache[$a]", "pcache[$a][$b]";
            $first = 0;
        }
    }
    return \@log;
}

# ---- A Perl model of the permutation test ---------------------------------

sub f32 { return unpack 'f', pack 'f', $_[0] }

sub median_of_sorted {
    my @v = @_;
    return @v % 2 ? $v[ (@v - 1) / 2 ] : ($v[ @v / 2 - 1 ] + $v[ @v / 2 ]) * 0.5;
}

# Score of $t (rows 0 .. n-1 measured, row n the scale row; $t->[r][k]).
# Values are kept float-exact: each stored result goes through f32().
sub model_score {
    my ($t, $n, $h, $group, $set) = @_;
    my (@rmeds, @cmeds);
    my $start = 0;
    for my $p (0 .. $n - 1) {
        $start = $p if $p > 0 && $group->[$p] != $group->[ $p - 1 ];
        my (@rd, @cd);
        for (my $j = $start; $j < $n && $group->[$j] == $group->[$p]; ++$j) {
            next if $j == $p;
            for my $i (0 .. $h - 1) {
                next unless $t->[$j][$i] > 0 && $t->[$p][$i] > 0;
                if ($set->[$p] != $set->[$j]) {
                    my ($x, $y) = $set->[$j] ? ($p, $j) : ($j, $p);
                    push @rd, f32(($t->[$x][$i] - $t->[$y][$i]) / $t->[$n][$i]);
                } elsif ($set->[$p]) {
                    push @cd, f32(($t->[$p][$i] - $t->[$j][$i]) / $t->[$n][$i]);
                }
            }
        }
        push @rmeds, f32(median_of_sorted(sort { $b <=> $a } @rd)) if @rd;
        push @cmeds, f32(median_of_sorted(sort { $b <=> $a } @cd)) if @cd;
    }
    my $rmed = @rmeds ? f32(median_of_sorted(sort { $b <=> $a } @rmeds)) : 0;
    my $rmad = 0;
    for my $r (@rmeds) {
        $rmad = abs $r if $r * $rmed < 0 && abs $r > $rmad;
    }
    my $cmad = @cmeds ? median_of_sorted(sort { $b <=> $a } map { abs } @cmeds) : 0;
    return f32((abs($rmed) - $rmad) - $cmad);
}

# The whole test on plain Perl data (table given column by column, as the
# sub takes it), drawing from @$draws. %wrong switches on a deliberate
# mistake, to show that the data below tells the right order from it.
sub model_count {
    my ($cache, $columns, $n, $h, $count, $group, $set, $draws, %wrong) = @_;
    my @t = map { my $r = $_; [ map { f32($columns->[$_][$r] // 0) } 0 .. $h - 1 ] } 0 .. $n;
    my @present = map {
        my $k = $_;
        my @c = (0, 0);
        $t[$_][$k] >= 0 && ++$c[ $set->[$_] ] for 0 .. $n - 1;
        \@c;
    } 0 .. $h - 1;
    my @observed = map { [@$_] } @t;
    my $observed = model_score(\@t, $n, $h, $group, $set);
    my $over = 0;
    for (1 .. $count) {
        @t = map { [@$_] } @observed if $wrong{restore_table};
        my @columns = $wrong{columns_backwards} ? reverse(0 .. $h - 1) : (0 .. $h - 1);
        for my $k (@columns) {
            my ($a, $b) = @{ $present[$k] };
            unless ($a && $b) {
                shift @$draws if $wrong{draw_for_every_column};
                next;
            }
            my $draw = shift @$draws;
            my @cell = unpack 'f*', $cache->[$a][$b];
            my $width = $a + $b + 1;
            my $samples = int(@cell / $width);
            my $s = $wrong{scaled_draw} ? int($draw / (2**31 / $samples)) : $draw % $samples;
            my $p = $s * $width;
            my @rows = $wrong{scale_row_first} ? ($n, 0 .. $n - 1) : (0 .. $n);
            for my $r (@rows) {
                if ($t[$r][$k] >= 0) {
                    $t[$r][$k] = $cell[$p] // 1;    # past the end: only in a mistake
                    ++$p;
                } elsif ($wrong{advance_on_absent}) {
                    ++$p;
                }
            }
        }
        ++$over if model_score(\@t, $n, $h, $group, $set) >= $observed;
    }
    return $over;
}

# ---- Input assembly order ----------------------------------------------------

# Arrays one element longer than the reads need, so that any read past the
# end shows in the log; every cache cell exists, [0], [a][0] and [n] too.
sub order_input {
    my ($n, $h, $count) = @_;
    my @group = map { int($_ / 3) } 0 .. $n;
    my @set   = map { $_ % 2 } 0 .. $n;
    my @table = map { my $k = $_; [ map { 1 + ($_ * 3 + $k) % 5 } 0 .. $n + 1 ] } 0 .. $h;
    # One null sample per cell: the draws cannot change the result.
    my @cache = map { my $a = $_; [ map { floats((2) x ($a + $_ + 1)) } 0 .. $n ] } 0 .. $n;
    return (n => $n, h => $h, count => $count, debug => 0,
            group => \@group, set => \@set, table => \@table, cache => \@cache);
}

{
    my ($result, $log) = logged_call(order_input(2, 1, 0));
    is_deeply($log, [qw(n h count debug pgroup pgroup[0] pset pset[0] pgroup[1] pset[1]
                        ptable ptable[0] ptable[0][0] ptable[0] ptable[0][1] ptable[0] ptable[0][2]
                        pcache pcache[1] pcache[1][1])],
              'n = 2, h = 1: integers, rows alternately, the column with its scale row last, pcache[1][1]');
    is($result, 0, 'count 0 gives 0');
}

for my $case ([0, 2], [1, 2], [2, 3], [3, 0], [3, 2], [5, 3]) {
    my ($n, $h) = @$case;
    my %in = order_input($n, $h, 2);
    my ($result, $log) = logged_call(%in);
    is_deeply($log, expected_log($n, $h), "n = $n, h = $h: reads in order, nothing else");
    my @columns = map { [ @{ $in{table}[$_] }[ 0 .. $n ] ] } 0 .. $h - 1;
    my @cache   = map { [ @$_ ] } @{ $in{cache} };
    is($result, model_count(\@cache, \@columns, $n, $h, 2, $in{group}, $in{set}, [ (0) x 100 ]),
       "n = $n, h = $h: result as the model gives it");
}

# ---- Edge cases, rand-independent ----------------------------------------------

# The call data of one case: columns of n + 1 values, scale last.
sub v2 {
    my (%c) = @_;
    no warnings 'uninitialized';    # undef entries are read as 0 on purpose
    my $n = @{ $c{set} };
    return $sub->($c{cache} // cache_with(), $c{table}, $n, scalar @{ $c{table} }, $c{count},
                  $c{group} // [ (0) x $n ], $c{set}, 0);
}

# One null sample in cell [1][1], [1][2] or [2][1]: whatever rand gives, the
# same sample is drawn, so these results do not depend on the generator.
sub cache_with {
    my (%cells) = @_;
    my @cache;
    for my $key (keys %cells) {
        my ($a, $b) = split /,/, $key;
        $cache[$a][$b] = $cells{$key};
    }
    for my $a (1 .. 3) { $cache[$a][$_] //= '' for 1 .. 3 }
    return \@cache;
}

my @edge = (
    # name, call data, expected
    ['count 0: no iteration', { table => [[5, 3, 2]], set => [0, 1], count => 0,
                                cache => cache_with('1,1' => floats(9, 1, 1)) }, 0],
    ['n = 0: the table is the scale row only, every iteration counts',
     { table => [[1], [2]], set => [], count => 4 }, 4],
    ['n = 1: no column is eligible', { table => [[5, 2], [3, 1]], set => [1], count => 3 }, 3],
    ['no eligible column, negative observed score: every iteration counts',
     { table => [[5, 3, 2]], set => [1, 1], count => 4 }, 4],
    ['no eligible column, NaN observed score (0 / 0): none counts',
     { table => [[5, 5, 0]], set => [1, 1], count => 4 }, 0],
    ['eligible column, NaN observed score: none counts',
     { table => [[5, 5, 0]], set => [0, 1], count => 4, cache => cache_with('1,1' => floats(4, 2, 1)) }, 0],
    ['a sample that scores higher counts every iteration',
     { table => [[5, 3, 2]], set => [0, 1], count => 5, cache => cache_with('1,1' => floats(4, 2, 1)) }, 5],
    ['count 100000: every chunk counts its own iterations',
     { table => [[5, 3, 2]], set => [0, 1], count => 100_000, cache => cache_with('1,1' => floats(4, 2, 1)) },
     100_000],
    ['a sample that scores lower counts never',
     { table => [[5, 3, 2]], set => [0, 1], count => 5, cache => cache_with('1,1' => floats(4, 3, 2)) }, 0],
    ['count from a string', { table => [[1, 2, 1]], set => [1, 1], count => '3' }, 3],
    ['count 2.9 is read as 2', { table => [[1, 2, 1]], set => [1, 1], count => 2.9 }, 2],
    # The cell tail: floats that do not fill a sample and bytes that do not
    # fill a float. Taken for a second sample (9, 1, ...), it would score
    # higher than the observed table and count.
    ['cell tail ignored',
     { table => [[5, 3, 2]], set => [0, 1], count => 20,
       cache => cache_with('1,1' => floats(1, 1, 1, 9, 1) . "\0\0\0") }, 0],
    ['cell tail of whole floats ignored',
     { table => [[5, 3, 2]], set => [0, 1], count => 20,
       cache => cache_with('1,1' => floats(1, 1, 1, 9, 1)) }, 0],
    # A refilled entry that gets a value that is not present (negative, NaN)
    # keeps it; the next sample fills the entries still present from its
    # start, the scale row last. Row 1 drops out in iteration 1 (score 1,
    # counted), row 2 gets the NaN in iteration 2 (score 0), and so on.
    ['NaN in a sample: the entry drops out for the rest of the call',
     { table => [[5, 3, 3, 2]], set => [0, 1, 1], count => 3,
       cache => cache_with('1,2' => floats(5, $NAN, 3, 2)) }, 1],
    ['negative value in a sample: the entry drops out for the rest of the call',
     { table => [[5, 3, 3, 2]], set => [0, 1, 1], count => 3,
       cache => cache_with('1,2' => floats(5, -1, 3, 2)) }, 1],
    ['one iteration of the same', { table => [[5, 3, 3, 2]], set => [0, 1, 1], count => 1,
       cache => cache_with('1,2' => floats(5, -1, 3, 2)) }, 1],
);

for my $case (@edge) {
    my ($name, $call, $expected) = @$case;
    is(v2(%$call), $expected, $name);
}

# Present entries: the value as stored in the float table is >= 0. Row 0 of
# set 0 holds the entry under test. Present, the column has two set-0
# entries and draws from cell [2][1], whose sample scores 0 (never counted);
# absent, it draws from [1][1], whose sample restores the observed table
# (always counted).
{
    my $cache = cache_with('2,1' => floats(1, 1, 1, 1), '1,1' => floats(3, 5, 2));
    my @present = (['-0.0', -0.0], ['undef', undef], ['+0', 0], ['-1e-50 (-0.0 as a float)', -1e-50],
                   ['+inf', $INF], ['a string 0', '0']);
    my @absent  = (['-1', -1], ['-1e-30', -1e-30], ['NaN', $NAN], ['-inf', -$INF]);
    for my $case ((map { [@$_, 0] } @present), (map { [@$_, 2] } @absent)) {
        my ($name, $value, $expected) = @$case;
        is(v2(table => [[$value, 3, 5, 2]], set => [0, 1, 0], count => 2, cache => $cache), $expected,
           "$name is " . ($expected ? 'not present' : 'present'));
    }
}

# Column 0 has present entries in set 1 only: it keeps its values, and so its
# within-set differences (cmad 0.5), in every iteration. Column 1 is refilled
# from [1][2], its scale row entry with the sample's last float: a scale of 2
# gives rmed 2 and score 1.5 (counted), a scale of 8 rmed 0.5, score 0 (not).
is(v2(table => [[-1, 5, 3, 2], [5, 3, 3, 2]], set => [0, 1, 1], count => 3,
      cache => cache_with('1,2' => floats(6, 2, 2, 2))), 3, 'ineligible column kept, eligible refilled');
is(v2(table => [[-1, 5, 3, 2], [5, 3, 3, 2]], set => [0, 1, 1], count => 3,
      cache => cache_with('1,2' => floats(6, 2, 2, 8))), 0, 'the scale row entry takes the last float');
# A scale row entry that is not present keeps its value: the sample's last
# float (8, which would bring the score down to 0.25) is never read.
is(v2(table => [[5, 3, -2]], set => [0, 1], count => 3, cache => cache_with('1,1' => floats(5, 3, 8))), 3,
   'scale row not present: kept');

# ---- The random draws ---------------------------------------------------------

# Two groups, five columns drawing from cells [3][3], [3][2], [2][1], none
# and [3][3]. Column 3 has no present set-0 entry (never refilled, no draw);
# column 4's scale entry is negative (not present). The cells hold several
# samples, some with negative values (entries drop out), and one has a tail.
# The second call goes on from the generator state the first left, so it
# also shows that the first drew nothing but its refills.
my $DATA = <<'DATA';
    my @set   = (0, 1, 1, 0, 1, 0);
    my @group = (7, 7, 7, 2, 2, 2);
    my @table = ([4, 2, 3, 5, 1, 6, 2], [1, 3, -1, 2, 6, 1, 1], [-3, -1, -2, 3, 3, 2, 2],
                 [-1, 3, 5, -2, 1, -1, 2], [3, 1, 4, 2, 2, 5, -4]);
    my @cache;
    for my $a (1 .. 5) {
        for my $b (1 .. 6 - $a) {
            my $w = $a + $b + 1;
            my @v = map { 1 + ($_ * 7 + $a * 3 + $b) % 6 } 0 .. 4 * $w - 1;
            $v[ ($a * 5 + $b) % @v ] = -1;
            $cache[$a][$b] = floats(@v);
        }
    }
    $cache[2][1] .= floats(9, 9) . "\0";
    ([@cache], [@table], 6, 5, 9, [@group], [@set], 0);
DATA

SKIP: {
    skip 'rand() is not the GNU C library generator here', 2 unless have_glibc_rand();

    my @args = eval $DATA or die $@;
    my @call1 = @args;
    my @call2 = @args;
    $call2[4] = 6;    # count

    my $out = fresh_perl(<<CODE);
use Kestrune::Velmora;
use Velmora::TestUtil qw(floats);
my \@args = do { $DATA };
my \$first = Kestrune::Velmora::velmora_v2(\@args);
\$args[4] = 6;
print "\$first ", Kestrune::Velmora::velmora_v2(\@args);
CODE

    my $model = sub {
        my (%wrong) = @_;
        my $draws = [ glibc_rand(200) ];
        my @r;
        for my $call (\@call1, \@call2) {
            my ($cache, $table, $n, $h, $count, $group, $set) = @$call;
            push @r, model_count($cache, $table, $n, $h, $count, $group, $set, $draws, %wrong);
        }
        return "@r";
    };
    my $expected = $model->();
    is($out, $expected, "draws: one per eligible column per iteration, in column order ($expected)");

    my @mistakes = qw(draw_for_every_column columns_backwards scale_row_first restore_table
                      advance_on_absent scaled_draw);
    my @not_told = grep { $model->($_ => 1) eq $expected } @mistakes;
    is_deeply(\@not_told, [], 'the data tells the right order from each mistake');
}

done_testing;
