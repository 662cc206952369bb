# examples/many_tests.pl, its runs: every test seeded from its index, so that
# a serial run, a parallel run and the concatenated slices of a batch print
# the same bytes, with tests that stop early (--stop-after) or not; the
# effect on each line; --null relabel; compare. The slice files and their
# merge, the processes and the interface are tested beside this file, in
# t/72, t/73 and t/74.
use strict;
use warnings;
use Test::More;

use Kestrune::Velmora qw(sequential_p_value seed_rand test_seed velmora_v2_relabel);
use lib 't/lib';
use Velmora::TestUtil qw(slurp);
use Velmora::ManyTestsRun qw(@batch @stopping $tmp $have_mce limit_test_time output_of slice_files);

limit_test_time(300);

my $effect_field = do { no warnings 'once'; $ManyTests::LINE_FIELD{effect} };

my $serial = output_of([], @batch, qw(--mode serial));
my @lines = split /\n/, $serial;
is(scalar @lines, 40, 'serial: one line a test');
is_deeply([ map { (split ' ', $_)[0] } @lines ], [ 1 .. 40 ], 'serial: in index order');
my @malformed = grep { my $fields = ManyTests::parse_line("$_\n"); !$fields || $fields->{iterations} != 200 } @lines;
is_deeply(\@malformed, [], "serial: lines of $ManyTests::LINE_SHAPE, all with 200 iterations");

# The effect that a line reports: the median difference treated minus
# control within a donor and a column, over present wells only. Each table
# has 5 donors of rows (control, control, treated, treated) in 3 columns.
{
    my $table_of = sub {
        my ($value) = @_;    # the value of row $row of donor $donor in column $column
        return [ map { my $column = $_; [ (map { $value->($column, 1 + int($_ / 4), $_ % 4 >= 2) } 0 .. 19), 0.3 ] } 1 .. 3 ];
    };
    for my $case (
        [ 'treated 2 above control',             sub { $_[2] ? 3 : 1 },                      '+2.000' ],
        [ 'treated 0.5 below control',           sub { $_[2] ? 6.5 : 7 },                    '-0.500' ],
        [ 'one donor 100 higher: within donors',  sub { ($_[1] == 5 ? 100 : 0) + ($_[2] ? 1 : 0) + $_[0] }, '+1.000' ],
        [ 'donor 1 treated absent',              sub { $_[1] == 1 && $_[2] ? -1 : $_[2] ? 2 : 1 }, '+1.000' ],
        [ 'the median of the differences',       sub { $_[2] ? ($_[1] <= 2 ? 5 : 1.25) : 1 }, '+0.250' ],
        [ 'every well absent',                   sub { -1 },                                  'NA' ],
      ) {
        my ($name, $value, $expected) = @$case;
        is($effect_field->{write}->(ManyTests::effect_of($table_of->($value))), $expected,
           "effect: $name");
    }
}
my %overs = map { (split ' ', $_)[1] => 1 } @lines;
cmp_ok(scalar keys %overs, '>', 20, 'serial: the tests give different counts') or diag $serial;

# Tests that stop once 10 null tables reach the observed score. Their first
# iterations are those of the tests that do not stop: a test that ran to the
# end counts what the full test counts, one that stopped had a full count of
# 10 or more.
my $stopped_serial = output_of([], @stopping, qw(--mode serial));
{
    my @stopped = map { [ @{ ManyTests::parse_line("$_\n") // {} }{qw(index over iterations p_value)} ] }
        split /\n/, $stopped_serial;
    my @full = map { [ split ' ' ] } @lines;
    my (@wrong, %ended);
    for my $i (0 .. $#full) {
        my ($index, $over, $ran, $p) = @{ $stopped[$i] // [] };
        my $full_over = $full[$i][1];
        my $stopped_early = defined $over && $over == 10;
        ++$ended{ $stopped_early ? 'stopped' : 'ran to the end' };
        push @wrong, "test $full[$i][0]: @{ $stopped[$i] // ['nothing'] } against the full count $full_over"
            unless defined $p && $index == $full[$i][0]
                && ($stopped_early ? $ran <= 200 && $full_over >= 10 : $ran == 200 && $over == $full_over)
                && $p == 0 + sprintf '%.6g', sequential_p_value($over, $ran, 10);
    }
    is(scalar @stopped, 40, 'stopping: one line a test');
    is_deeply(\@wrong, [], "stopping: each test as the full test counts it, with its sequential p-value");
    cmp_ok($ended{$_} // 0, '>=', 5, "stopping: $_ in some tests") for 'stopped', 'ran to the end';
}

my @slices = map { "$_/3" } 1 .. 3;
is(join('', map { output_of([], @batch, qw(--mode serial --slice), $_) } @slices), $serial,
    'slices 1/3, 2/3 and 3/3 concatenated are the serial run');
is(join('', map { output_of([], @stopping, qw(--mode serial --slice), $_) } @slices), $stopped_serial,
    '... and so with --stop-after');

# Slice 2 of 4 as a slice file: what other runs of that slice must write.
output_of([], @batch, qw(--mode serial --slice 2/4 --output), "$tmp/slice-2.txt");
my %slice_text = (2 => slurp("$tmp/slice-2.txt"));

# --null relabel: each test's counts are those of velmora_v2_relabel on its
# marker's table, seeded from its index; the option is in the slice files'
# first line, and they merge to the run's serial output. --null cache is a
# run without the option, to the byte.
{
    my @relabel = (@batch, qw(--null relabel));
    my $relabel_serial = output_of([], @relabel, qw(--mode serial));
    my @groups = map { ($_) x 4 } 1 .. 5;
    my @sets = (0, 0, 1, 1) x 5;
    my @wrong = grep {
        my $fields = ManyTests::parse_line("$_\n") // {};
        my $index = $fields->{index} // 0;
        seed_rand(test_seed($index));
        my $over = velmora_v2_relabel(ManyTests::marker_table($index), 20, 3, 200, \@groups, \@sets);
        ($fields->{over} // -1) != $over || $fields->{iterations} != 200;
    } split /\n/, $relabel_serial;
    is_deeply([ scalar(split /\n/, $relabel_serial), @wrong ], [ 40 ],
              '--null relabel: a line a test, with the counts of velmora_v2_relabel');
    my @files = slice_files(2, @relabel);
    is((split /^/, slurp($files[1]))[0], "# many_tests.pl --batch 40 --iterations 200 --null relabel --slice 2/2\n",
       '--null relabel: named in the first line of a slice file');
    is(output_of([], qw(--mode merge), @files), $relabel_serial, '... and its slice files merge to its serial run');
    output_of([], @batch, qw(--null cache --mode serial --slice 2/4 --output), "$tmp/cache.txt");
    is(slurp("$tmp/cache.txt"), $slice_text{2}, '--null cache: the slice file of a run without the option');
}

SKIP: {
    if (!$have_mce) {
        diag 'MCE is not installed (Debian: libmce-perl): the parallel runs are not tested';
        skip 'MCE is not installed', 18;
    }
    is(output_of([], @batch, qw(--mode parallel --workers 2)), $serial, 'parallel on 2 workers: the serial run');
    output_of([], @batch, qw(--mode parallel --workers 3 --slice 2/4 --output), "$tmp/parallel-2.txt");
    is(slurp("$tmp/parallel-2.txt"), $slice_text{2}, '... and its slice file of slice 2/4 that of the serial run');
    is(join('', map { output_of([], @batch, qw(--mode parallel --workers 2 --slice), $_) } @slices), $serial,
        'slices run in parallel: the serial run');
    is(output_of([], @stopping, qw(--mode parallel --workers 3)), $stopped_serial,
        'parallel with --stop-after: its serial run');
    for my $options (\@batch, \@stopping) {
        my $compared = output_of([], @$options, qw(--mode compare --workers 2));
        like($compared, qr/^parallel results identical to the serial ones; speedup [0-9.]+$/m,
            "compare @$options: finds them identical");
        like($compared, qr{^discoveries at a false discovery rate of 0\.05 \(BH\): [0-9]+ of 40 tests, [0-9]+ of them among the 5 markers that respond$}m,
            '... and prints the discoveries');
        like($compared, qr{^  null markers: +[0-9.]+ s +[0-9.]+ tests/s, 35 tests, [0-9.]+ iterations a test\n  responding markers: .* 5 tests, 200\.0 iterations a test$}m,
            '... and the null and responding markers apart');
    }
}

done_testing;
