#!/usr/bin/perl
# Thousands of marker-level permutation tests, serially, over all cores or in
# slices for a cluster. Each test is seeded with its own index, so its result
# is the same wherever and after whatever it runs. See the POD below.
use strict;
use warnings;

use Getopt::Long qw(GetOptions);
use Pod::Usage qw(pod2usage);
use Time::HiRes qw(time);

use Kestrune::Velmora qw(velmora_v2 seed_rand p_value);

my $have_mce = eval { require MCE::Loop; MCE::Loop->import; require MCE::Util; 1 };

my %option = (batch => 2000, iterations => 1000, mode => 'compare', slice => '1/1');
GetOptions(\%option, 'batch=i', 'iterations=i', 'workers=i', 'slice=s', 'mode=s', 'help')
    or pod2usage(2);
pod2usage(-verbose => 1, -exitval => 0) if $option{help};
pod2usage(-message => 'unexpected arguments', -exitval => 2) if @ARGV;
pod2usage(-message => '--batch must be 1 or more', -exitval => 2) if $option{batch} < 1;
pod2usage(-message => '--iterations must be 0 or more', -exitval => 2) if $option{iterations} < 0;
pod2usage(-message => '--mode is serial, parallel or compare', -exitval => 2)
    unless $option{mode} =~ /\A(?:serial|parallel|compare)\z/;
my ($slice, $slices) = $option{slice} =~ m{\A([0-9]+)/([0-9]+)\z}
    or pod2usage(-message => '--slice is I/N, for instance 2/8', -exitval => 2);
pod2usage(-message => '--slice I/N needs 1 <= I <= N', -exitval => 2) unless 1 <= $slice && $slice <= $slices;
my $workers = $option{workers} // ($have_mce ? MCE::Util::get_ncpu() : 1);
pod2usage(-message => '--workers must be 1 or more', -exitval => 2) if $workers < 1;

# Slice I of N is the I-th of N contiguous, nearly equal runs of test indices,
# so that the slices' outputs, concatenated in order, are one full run's.
my $first = 1 + int(($slice - 1) * $option{batch} / $slices);
my $last  = int($slice * $option{batch} / $slices);

# The study: donors each give two control (set 0) and two treated (set 1)
# samples, the rows of a marker's table, kept adjacent per donor so that
# velmora_v2 pairs a donor's samples only with each other. Every marker is
# measured in replicate wells, the table's columns.
my $donors     = 5;
my @sets       = (0, 0, 1, 1) x $donors;
my @groups     = map { ($_) x 4 } 1 .. $donors;
my $rows       = @sets;
my $replicates = 3;

my $null_cache = null_cache(50);

if ($option{mode} ne 'serial' && !$have_mce) {
    warn "MCE is not installed (Debian: libmce-perl): running serially on one core\n";
    $option{mode} = 'serial' if $option{mode} eq 'parallel';
}

if ($option{mode} eq 'compare') {
    compare();
}
else {
    my $run = $option{mode} eq 'serial' ? run_serial() : run_parallel();
    print result_lines($run->{over});
    report($run, \*STDERR);
}
exit 0;

# One test: marker $index's table against the shared null cache, from the C
# generator seeded with the index (which starts at 1: glibc takes seed 0 as 1).
sub run_test {
    my ($index) = @_;
    my $table = marker_table($index);
    seed_rand($index);
    return velmora_v2($null_cache, $table, $rows, $replicates, $option{iterations}, \@groups, \@sets, 0);
}

sub run_serial {
    my $start = time;
    my %over = map { ($_ => run_test($_)) } $first .. $last;
    return { over => \%over, seconds => time - $start, label => 'serial, 1 core' };
}

sub run_parallel {
    my $start = time;
    my %over;
    if ($first <= $last) {
        # Workers are forked processes: the C generator is per process, and
        # each test seeds it anyway. Results come back as index => over pairs.
        MCE::Loop->init(max_workers => $workers, chunk_size => 'auto', use_threads => 0);
        %over = MCE::Loop->run_seq(sub { MCE->gather(map { ($_ => run_test($_)) } @$_) }, $first, $last);
        MCE::Loop->finish;
    }
    return { over => \%over, seconds => time - $start, label => "parallel, $workers workers" };
}

sub compare {
    my $tests = $last - $first + 1;
    printf "%d tests (%d to %d of %d) of %d permutations each, %d rows x %d replicates\n",
        $tests, $first, $last, $option{batch}, $option{iterations}, $rows, $replicates;
    my $serial = run_serial();
    report($serial, \*STDOUT);
    my $significant = grep { p_value($_, $option{iterations}) <= 0.01 } values %{ $serial->{over} };
    printf "p <= 0.01 in %d of %d tests\n", $significant, $tests;
    return unless $have_mce;

    my $parallel = run_parallel();
    report($parallel, \*STDOUT);
    my @differ = grep { $serial->{over}{$_} != ($parallel->{over}{$_} // -1) } $first .. $last;
    if (@differ) {
        printf "parallel results differ from the serial ones in %d tests, the first of them test %d\n",
            scalar @differ, $differ[0];
        exit 1;
    }
    printf "parallel results identical to the serial ones; speedup %.2f\n", $serial->{seconds} / $parallel->{seconds};
}

# index, over, p-value: one line a test, in index order.
sub result_lines {
    my ($over) = @_;
    return map { sprintf "%d %d %.6g\n", $_, $over->{$_}, p_value($over->{$_}, $option{iterations}) }
        $first .. $last;
}

sub report {
    my ($run, $out) = @_;
    my $tests = $last - $first + 1;
    my $rate = $run->{seconds} > 0 ? $tests / $run->{seconds} : 0;
    printf {$out} "%-22s %8.2f s %9.1f tests/s\n", "$run->{label}:", $run->{seconds}, $rate;
}

# Marker $index's table, made up from Perl's generator seeded with the index,
# so that a test's data too is the same in every process and every slice.
# Values are log2 intensities (missing wells negative), one column a
# replicate well with its noise scale last; one marker in eight responds to
# the treatment.
sub marker_table {
    my ($index) = @_;
    srand $index;
    my $level  = 6 + rand 6;
    my $effect = $index % 8 == 0 ? (rand() < 0.5 ? -1 : 1) * (0.4 + rand 1.2) : 0;
    my @donor_shift = map { gaussian() * 0.5 } 1 .. $donors;
    my @table;
    for my $well (1 .. $replicates) {
        my $noise = 0.25 + rand 0.1;
        my @column = map {
            rand() < 0.04 ? -1
                          : $level + $donor_shift[ $groups[$_] - 1 ] + $effect * $sets[$_] + gaussian() * $noise
        } 0 .. $rows - 1;
        push @table, [ @column, $noise ];
    }
    return \@table;
}

# The null-sample cache that every marker shares: for each split of a
# column's present wells ($in_control, $in_treated), null samples of as many
# log2 intensities with no treatment effect, then a noise scale.
sub null_cache {
    my ($samples) = @_;
    srand 2026;
    my @cache;
    for my $in_control (1 .. $rows - 1) {
        for my $in_treated (1 .. $rows - $in_control) {
            my @floats;
            for (1 .. $samples) {
                my $level = 6 + rand 6;
                my $noise = 0.25 + rand 0.1;
                push @floats, map({ $level + gaussian() * $noise } 1 .. $in_control + $in_treated), $noise;
            }
            $cache[$in_control][$in_treated] = pack 'f*', @floats;
        }
    }
    return \@cache;
}

sub gaussian {
    my ($u, $v) = (1 - rand, rand);
    return sqrt(-2 * log $u) * cos(6.283185307179586 * $v);
}

__END__

=head1 NAME

many_tests.pl - a batch of marker-level permutation tests on one core, on all cores, or in slices

=head1 SYNOPSIS

    perl -Mblib examples/many_tests.pl [--batch N] [--iterations N] [--workers N]
                                       [--slice I/N] [--mode serial|parallel|compare]

=head1 OPTIONS

=over

=item B<--batch> N

The number of tests, one a marker (default 2000).

=item B<--iterations> N

The permutations of each test (default 1000).

=item B<--workers> N

The worker processes of a parallel run (default: one a core).

=item B<--slice> I/N

Runs only the I-th of N contiguous, nearly equal parts of the batch (default
1/1, the whole batch).

=item B<--mode> serial|parallel|compare

B<serial> runs the tests one after the other, B<parallel> over the workers;
both print a line C<INDEX OVER P-VALUE> for each test on standard output, in
index order, and their run time on standard error. B<compare> (the default)
runs the tests serially and then in parallel, checks that the parallel
results are the serial ones (exiting with status 1 when they are not) and
prints the tests per second of each run and the speedup.

=item B<--help>

This text.

=back

=head1 DESCRIPTION

Runs one C<velmora_v2> test a marker: five donors each give two control and
two treated samples, and each marker is measured in three replicate wells.
The data are made up inside the script, the same on every run, and all
markers share one null-sample cache.

Test I<i> (numbered from 1) seeds the C generator with C<seed_rand(i)> just
before it runs, so its result depends only on its data and its index: not on
the process that runs it, nor on the tests run before it in that process.
Parallel runs fork worker processes through MCE (Debian: libmce-perl);
without MCE the script says so on standard error and runs serially.

So the slices of a batch can run anywhere: the output of slices 1/N to N/N,
concatenated in that order, is the output of the whole batch, whichever mode
and machine ran each slice. With GNU parallel on one machine:

    parallel -k perl -Mblib examples/many_tests.pl --mode serial --slice {}/8 ::: 1 2 3 4 5 6 7 8 > all.txt

On a cluster, one slice a task of an array job (C<--slice $TASK_ID/$TASKS>),
with the outputs concatenated in slice order afterwards.

=cut
