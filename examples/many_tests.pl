#!/usr/bin/perl
# Thousands of marker-level permutation tests, serially, over all cores or in
# slices for many machines, and the checking merge of the slices' files. Each
# test is seeded from its own index, so its result is the same wherever and
# after whatever it runs. See the POD below.
use strict;
use warnings;

use File::Basename qw(basename dirname);
use File::Temp ();
use Getopt::Long qw(GetOptions);
use Pod::Usage qw(pod2usage);
use Time::HiRes qw(time);

use Kestrune::Velmora qw(velmora_v2 velmora_v2_sequential seed_rand p_value sequential_p_value p_adjust
                         null_cache_summary slice_range test_seed);

my $have_mce = eval { require MCE::Loop; MCE::Loop->import; require MCE::Util; 1 };

my %default = (batch => 2000, iterations => 1000, mode => 'compare', slice => '1/1');
GetOptions(\my %given, 'batch=i', 'iterations=i', 'stop-after=i', 'workers=i', 'slice=s', 'mode=s', 'output=s',
           'help')
    or pod2usage(2);
my %option = (%default, %given);
pod2usage(-verbose => 1, -exitval => 0) if $option{help};
pod2usage(-message => '--mode is serial, parallel, compare or merge', -exitval => 2)
    unless $option{mode} =~ /\A(?:serial|parallel|compare|merge)\z/;

if ($option{mode} eq 'merge') {
    my @set = grep { exists $given{$_} } qw(batch iterations stop-after workers slice);
    pod2usage(-message => "--mode merge takes the settings from the slice files, not from --$set[0]", -exitval => 2)
        if @set;
    pod2usage(-message => '--mode merge needs the slice files', -exitval => 2) unless @ARGV;
    exit merge(@ARGV);
}

pod2usage(-message => 'unexpected arguments', -exitval => 2) if @ARGV;
pod2usage(-message => '--batch must be 1 or more', -exitval => 2) if $option{batch} < 1;
pod2usage(-message => '--iterations must be 0 or more', -exitval => 2) if $option{iterations} < 0;
# undef: every test runs all its iterations.
my $stop_after = $option{'stop-after'};
pod2usage(-message => '--stop-after must be 1 or more', -exitval => 2) if defined $stop_after && $stop_after < 1;
my ($slice, $slices) = $option{slice} =~ m{\A([0-9]+)/([0-9]+)\z}
    or pod2usage(-message => '--slice is I/N, for instance 2/8', -exitval => 2);
pod2usage(-message => '--slice I/N needs 1 <= I <= N', -exitval => 2) unless 1 <= $slice && $slice <= $slices;
my $workers = $option{workers} // ($have_mce ? MCE::Util::get_ncpu() : 1);
pod2usage(-message => '--workers must be 1 or more', -exitval => 2) if $workers < 1;
pod2usage(-message => '--output goes with --mode serial or parallel', -exitval => 2)
    if defined $option{output} && $option{mode} eq 'compare';

my ($first, $last) = slice_range($slice, $slices, $option{batch});

# The study: donors each give two control (set 0) and two treated (set 1)
# samples, the rows of a marker's table, kept adjacent per donor so that
# velmora_v2 pairs a donor's samples only with each other. Every marker is
# measured in replicate wells, the table's columns.
my $donors     = 5;
my @sets       = (0, 0, 1, 1) x $donors;
my @groups     = map { ($_) x 4 } 1 .. $donors;
my $rows       = @sets;
my $replicates = 3;

# Null samples in each cell of the cache. A test's p-values are only as
# good as the cache: each cell should hold 10 / t samples or more, where t
# is the smallest p-value threshold the decisions read. Here those are the
# discoveries of the false discovery rate 0.05 (BH) among 2000 tests, of
# which about 200 come out: t = 0.05 * 200 / 2000 = 0.005, so 2000 samples.
my $CACHE_SAMPLES = 2000;

my $null_cache = null_cache($CACHE_SAMPLES);
check_null_cache($null_cache);

if ($option{mode} ne 'serial' && !$have_mce) {
    warn "MCE is not installed (Debian: libmce-perl): running serially on one core\n";
    $option{mode} = 'serial' if $option{mode} eq 'parallel';
}

if ($option{mode} eq 'compare') {
    compare();
}
else {
    my $run;
    my %settings = (batch => $option{batch} + 0, iterations => $option{iterations} + 0,
                    stop_after => defined $stop_after ? $stop_after + 0 : undef, slices => $slices + 0);
    write_results($option{output}, slice_header(\%settings, $slice + 0), sub {
        my ($out) = @_;
        my $write = ordered_writer($out, $first);
        $run = $option{mode} eq 'serial' ? run_serial($write) : run_parallel($write);
    });
    report($run, \*STDERR);
}
close STDOUT or die "many_tests.pl: cannot write the standard output: $!\n";
exit 0;

# The one place that runs a test: marker $index's table against the shared
# null cache, from the C generator seeded from the index. Its result: the
# count of null tables at or above the observed score, and the iterations
# run, all of them unless the test stops once the count reaches
# --stop-after.
sub run_test {
    my ($index) = @_;
    my $table = marker_table($index);
    seed_rand(test_seed($index));
    my @test = ($null_cache, $table, $rows, $replicates, $option{iterations}, \@groups, \@sets);
    return [ velmora_v2_sequential(@test, $stop_after) ] if defined $stop_after;
    return [ velmora_v2(@test, 0), $option{iterations} ];
}

sub p_value_of {
    my ($result) = @_;
    my ($over, $ran) = @$result;
    return defined $stop_after ? sequential_p_value($over, $ran, $stop_after) : p_value($over, $ran);
}

# The one place that writes a test's result: index, over, iterations run,
# p-value.
sub result_line {
    my ($index, $result) = @_;
    return sprintf "%d %d %d %.6g\n", $index, @$result, p_value_of($result);
}

# One marker in eight responds to the treatment (see marker_table).
sub responds { return $_[0] % 8 == 0 }

# Runs the tests of the slice one after the other, handing each result to
# $on_result as it comes.
# Also times the null and the responding markers apart.
sub run_serial {
    my ($on_result) = @_;
    my $progress = progress_meter();
    my $start = time;
    my (%result, %seconds);
    for my $index ($first .. $last) {
        my $test_start = time;
        $result{$index} = run_test($index);
        $seconds{ responds($index) ? 'responding' : 'null' } += time - $test_start;
        $on_result->($index, $result{$index});
        $progress->(scalar keys %result);
    }
    return { result => \%result, seconds => time - $start, label => 'serial, 1 core', seconds_of => \%seconds };
}

# Runs them over MCE's workers. Workers are forked processes: the C generator
# is per process, and each test seeds it anyway. Their results come back to
# this process chunk by chunk, in any order.
sub run_parallel {
    my ($on_result) = @_;
    my $progress = progress_meter();
    my $start = time;
    my %result;
    if ($first <= $last) {
        my $gather = sub {
            my %chunk = @_;
            for my $index (sort { $a <=> $b } keys %chunk) {
                $result{$index} = $chunk{$index};
                $on_result->($index, $chunk{$index});
            }
            $progress->(scalar keys %result);
        };
        MCE::Loop->init(max_workers => $workers, chunk_size => 'auto', use_threads => 0, gather => $gather);
        MCE::Loop->run_seq(sub { MCE->gather(map { ($_ => run_test($_)) } @$_) }, $first, $last);
        MCE::Loop->finish;
    }
    return { result => \%result, seconds => time - $start, label => "parallel, $workers workers" };
}

sub compare {
    my $tests = $last - $first + 1;
    printf "%d tests (%d to %d of %d) of %d permutations each%s, %d rows x %d replicates\n",
        $tests, $first, $last, $option{batch}, $option{iterations},
        defined $stop_after ? ", stopped once $stop_after reach the observed score" : '', $rows, $replicates;
    my $serial = run_serial(sub { });
    report($serial, \*STDOUT);
    report_kinds($serial);
    report_discoveries($serial);
    return unless $have_mce;

    my $parallel = run_parallel(sub { });
    report($parallel, \*STDOUT);
    my $same = sub { my ($a, $b) = @_; return $b && "@$a" eq "@$b" };
    my @differ = grep { !$same->($serial->{result}{$_}, $parallel->{result}{$_}) } $first .. $last;
    if (@differ) {
        printf "parallel results differ from the serial ones in %d tests, the first of them test %d\n",
            scalar @differ, $differ[0];
        exit 1;
    }
    printf "parallel results identical to the serial ones; speedup %.2f\n", $serial->{seconds} / $parallel->{seconds};
}

sub report {
    my ($run, $out) = @_;
    my $tests = $last - $first + 1;
    my $rate = $run->{seconds} > 0 ? $tests / $run->{seconds} : 0;
    printf {$out} "%-22s %8.2f s %9.1f tests/s\n", "$run->{label}:", $run->{seconds}, $rate;
}

# The null and the responding markers of a serial run apart: their time,
# tests per second and iterations run a test.
sub report_kinds {
    my ($run) = @_;
    for my $kind ('null', 'responding') {
        my @tests = grep { responds($_) == ($kind eq 'responding') } $first .. $last or next;
        my $seconds = $run->{seconds_of}{$kind};
        my $iterations = 0;
        $iterations += $run->{result}{$_}[1] for @tests;
        printf "  %-20s %8.2f s %9.1f tests/s, %d tests, %.1f iterations a test\n", "$kind markers:", $seconds,
            $seconds > 0 ? @tests / $seconds : 0, scalar @tests, $iterations / @tests;
    }
}

# The discoveries at a false discovery rate of 0.05: the tests whose
# p-values, adjusted by Benjamini and Hochberg's method, are 0.05 or less.
sub report_discoveries {
    my ($run) = @_;
    my @tests = $first .. $last;
    my $adjusted = p_adjust([ map { p_value_of($run->{result}{$_}) } @tests ], 'BH');
    my @found = map { $adjusted->[$_] <= 0.05 ? $tests[$_] : () } 0 .. $#tests;
    my $responding = grep { responds($_) } @tests;
    printf "discoveries at a false discovery rate of 0.05 (BH): %d of %d tests, %d of them among the %d"
        . " markers that respond\n", scalar @found, scalar @tests, scalar(grep { responds($_) } @found), $responding;
}

# A sub that takes results in any order and writes their lines to $out in
# index order from $next on, each as soon as those before it are written.
sub ordered_writer {
    my ($out, $next) = @_;
    my %waiting;
    return sub {
        my ($index, $result) = @_;
        $waiting{$index} = $result;
        while (exists $waiting{$next}) {
            print {$out} result_line($next, delete $waiting{$next});
            ++$next;
        }
    };
}

# A sub that takes the number of tests done and, when standard error is a
# terminal, shows it there on one line with the rate and the time left,
# rewritten at most once a second and ended when the slice is done.
sub progress_meter {
    my $tests = $last - $first + 1;
    return sub { } unless -t STDERR;
    my $start = time;
    my $shown = $start;
    return sub {
        my ($done) = @_;
        my $now = time;
        return if $done < $tests && $now - $shown < 1;
        $shown = $now;
        my $rate = $now > $start ? $done / ($now - $start) : 0;
        my $left = $rate > 0 ? ($tests - $done) / $rate : 0;
        printf STDERR "\r%d of %d tests, %.1f tests/s, %d:%02d:%02d left ", $done, $tests, $rate,
            $left / 3600, $left / 60 % 60, $left % 60;
        print STDERR "\n" if $done == $tests;
    };
}

# Slice files. A run with --output writes its lines to the file after a first
# line that names the run; --mode merge checks a batch's slice files against
# those first lines and prints the lines of the whole batch.

# The first line of slice $number of a run: the options that decide its
# lines. A run's settings are its batch, iterations, limit of the tests that
# stop early (undef when they do not) and slice count.
sub slice_header {
    my ($settings, $number) = @_;
    my $stop = defined $settings->{stop_after} ? " --stop-after $settings->{stop_after}" : '';
    return "# many_tests.pl --batch $settings->{batch} --iterations $settings->{iterations}$stop"
        . " --slice $number/$settings->{slices}\n";
}

# The settings of the run and the slice number that a slice file's first
# line names; an empty list if it is not such a line.
sub parse_header {
    my ($header) = @_;
    my ($batch, $iterations, $stop, $number, $slices) = $header =~ m{\A\# \s many_tests\.pl
        \s --batch \s ([0-9]+) \s --iterations \s ([0-9]+) (?: \s --stop-after \s ([0-9]+) )?
        \s --slice \s ([0-9]+)/([0-9]+) \n\z}x or return;
    my %settings = (batch => $batch + 0, iterations => $iterations + 0,
                    stop_after => defined $stop ? $stop + 0 : undef, slices => $slices + 0);
    return unless 1 <= $batch && $batch <= 2147483647 && 1 <= $number && $number <= $slices && $slices <= 2147483647
        && (!defined $stop || 1 <= $stop && $stop <= 2147483647);
    return (\%settings, $number + 0);
}

# Hands $write a handle to write the results to: the standard output, or for
# a file a temporary file beside it, whose first line is $header and which is
# renamed to $path once every line is written. A run killed part-way leaves
# no file of that name, only its temporary file.
sub write_results {
    my ($path, $header, $write) = @_;
    if (!defined $path) {
        $write->(\*STDOUT);
        return;
    }
    my $tmp = File::Temp->new(DIR => dirname($path), TEMPLATE => '.' . basename($path) . '.XXXXXX');
    print {$tmp} $header;
    $write->($tmp);
    $tmp->flush && $tmp->sync && close $tmp or die "many_tests.pl: cannot write $tmp: $!\n";
    chmod 0666 & ~umask, $tmp->filename;
    rename $tmp->filename, $path or die "many_tests.pl: cannot rename $tmp to $path: $!\n";
    $tmp->unlink_on_destroy(0);
}

# --mode merge: returns the exit status, 0 when the files hold each slice of
# one run once and each slice holds exactly its tests, in order.
sub merge {
    my @files = @_;
    # Each problem is [its text, the slice it names (or undef), whether
    # rerunning that slice mends it].
    my (@problems, @slice_files, %runs, %settings_of);
    for my $file (@files) {
        open my $in, '<', $file or do { push @problems, [ "$file: cannot read it: $!" ]; next };
        my $header = <$in> // '';
        my ($settings, $number) = parse_header($header) or do {
            push @problems, [ "$file: not a slice file of many_tests.pl (its first line is not"
                .  " '# many_tests.pl --batch B --iterations R [--stop-after H] --slice I/N')" ];
            next;
        };
        my $lines = [ <$in> ];
        close $in or do { push @problems, [ "$file: cannot read it: $!" ]; next };
        my $run = slice_header($settings, '*');
        push @slice_files, { file => $file, header => $header =~ s/\n//r, run => $run, number => $number,
                             lines => $lines };
        $settings_of{$run} = $settings;
        ++$runs{$run};
    }
    return report_merge(\@problems) unless %runs;

    # The run of the batch is the one that most files come from.
    my ($run) = sort { $runs{$b} <=> $runs{$a} || $a cmp $b } keys %runs;
    my $settings = $settings_of{$run};
    my ($batch, $count) = @$settings{qw(batch slices)};
    my %files_of;
    for my $slice_file (@slice_files) {
        my ($file, $number) = @$slice_file{qw(file number)};
        if ($slice_file->{run} ne $run) {
            push @problems, [ "$file: from another run ('$slice_file->{header}')", undef ];
            next;
        }
        push @{ $files_of{$number} }, $slice_file;
    }
    for my $number (1 .. $count) {
        my ($first, $last) = slice_range($number, $count, $batch);
        my @copies = @{ $files_of{$number} // [] };
        my $name = "slice $number/$count";
        if (!@copies) {
            push @problems, [ "$name: no file (tests $first to $last)", $number, 1 ];
        }
        elsif (@copies > 1) {
            push @problems, [ "$name: in " . @copies . ' files, keep one: ' . join(' ', map { $_->{file} } @copies),
                              $number ];
        }
        else {
            push @problems, map { [ "$name ($copies[0]{file}): $_", $number, 1 ] }
                line_problems($copies[0]{lines}, $first, $last);
        }
    }
    return report_merge(\@problems, $count) if @problems;

    write_results($option{output}, slice_header({ %$settings, slices => 1 }, 1), sub {
        my ($out) = @_;
        print {$out} @{ $files_of{$_}[0]{lines} } for 1 .. $count;
    });
    return 0;
}

# What is wrong with the lines of a slice file that should hold tests $first
# to $last in order: missing, repeated or out-of-place tests, lines that are
# not results, and a last line cut short.
sub line_problems {
    my ($lines, $first, $last) = @_;
    my (@problems, %seen);
    my $previous = $first - 1;
    for my $n (0 .. $#$lines) {
        my $line = $lines->[$n];
        if ($line !~ /\n\z/) {
            push @problems, 'the last line is cut short: the file is truncated';
            last;
        }
        my ($index) = $line =~ /\A([0-9]+) [0-9]+ [0-9]+ [0-9.e+-]+\n\z/
            or do { push @problems, 'line ' . ($n + 2) . ' is not INDEX OVER ITERATIONS P-VALUE'; next };
        if ($seen{$index}++) {
            push @problems, "test $index is repeated";
        }
        elsif ($index < $first || $index > $last) {
            push @problems, "test $index is out of place: the slice holds tests $first to $last";
        }
        elsif ($index < $previous) {
            push @problems, "test $index is out of place: it comes after test $previous";
        }
        $previous = $index if $index > $previous;
    }
    my @missing = grep { !$seen{$_} } $first .. $last;
    push @problems, 'tests missing: ' . ranges(@missing) if @missing;
    return @problems;
}

# 3 4 5 9 as "3 to 5, 9".
sub ranges {
    my @numbers = @_;
    my @ranges;
    for my $number (@numbers) {
        if (@ranges && $ranges[-1][1] == $number - 1) {
            $ranges[-1][1] = $number;
        }
        else {
            push @ranges, [ $number, $number ];
        }
    }
    return join ', ', map { $_->[0] == $_->[1] ? $_->[0] : "$_->[0] to $_->[1]" } @ranges;
}

# Says what is wrong and which slices to run again; the exit status 1.
sub report_merge {
    my ($problems, $count) = @_;
    print STDERR "many_tests.pl: the slice files do not make up the batch:\n", map { "  $_->[0]\n" } @$problems;
    my %rerun = map { $_->[2] ? ($_->[1] => 1) : () } @$problems;
    print STDERR 'slices to rerun: ', join(' ', sort { $a <=> $b } keys %rerun), " (of $count)\n" if %rerun;
    return 1;
}

# Marker $index's table, made up from Perl's generator seeded from the
# index, so that a test's data too is the same in every process and every
# slice, and unrelated to its neighbours'. Values are log2 intensities
# (missing wells negative), one column a replicate well with its noise scale
# last; one marker in eight responds to the treatment.
sub marker_table {
    my ($index) = @_;
    srand test_seed($index);
    my $level  = 6 + rand 6;
    my $effect = responds($index) ? (rand() < 0.5 ? -1 : 1) * (0.4 + rand 1.2) : 0;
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
# log2 intensities with no treatment effect, then a noise scale. velmora_v2
# reads every cell of its triangle, but a column selects only the splits of
# at most the study's control and treated wells: the others stay empty.
sub null_cache {
    my ($samples) = @_;
    srand 2026;
    my ($controls, $treated) = well_counts();
    my @cache;
    for my $in_control (1 .. $rows - 1) {
        for my $in_treated (1 .. $rows - $in_control) {
            my $cell = '';
            if ($in_control <= $controls && $in_treated <= $treated) {
                # gaussian() written out: a call for each of some two million
                # values would double the time it takes to build the cache.
                for (1 .. $samples) {
                    my $level = 6 + rand 6;
                    my $noise = 0.25 + rand 0.1;
                    $cell .= pack 'f*', map({ $level + $noise * sqrt(-2 * log(1 - rand)) * cos(6.283185307179586 * rand) }
                                            1 .. $in_control + $in_treated), $noise;
                }
            }
            $cache[$in_control][$in_treated] = $cell;
        }
    }
    return \@cache;
}

# The control and the treated wells of a column.
sub well_counts {
    my $treated = grep { $_ } @sets;
    return (@sets - $treated, $treated);
}

# Checks, once before the batch, the cells of the cache that the tests can
# draw from: dies when one holds no whole sample (a test drawing from it
# would die), and warns of cells that hold fewer samples than the p-values
# need or negative or NaN values, which mark entries of the null tables
# absent and make the p-values too small or too large.
sub check_null_cache {
    my ($cache) = @_;
    my $summary = null_cache_summary($cache, $rows);
    my ($controls, $treated) = well_counts();
    my (@empty, @small, @absent);
    for my $in_control (1 .. $controls) {
        for my $in_treated (1 .. $treated) {
            my $cell = $summary->[$in_control][$in_treated];
            my $name = "[$in_control][$in_treated]";
            push @empty, $name if $cell->{samples} < 1;
            push @small, "$name ($cell->{samples})" if $cell->{samples} >= 1 && $cell->{samples} < $CACHE_SAMPLES;
            push @absent, "$name ($cell->{negative} negative, $cell->{nan} NaN)" if $cell->{negative} || $cell->{nan};
        }
    }
    die "many_tests.pl: the null cache holds no null sample in cells the tests draw from: @empty\n" if @empty;
    warn "many_tests.pl: null cache cells with fewer than $CACHE_SAMPLES samples: @small\n" if @small;
    warn "many_tests.pl: null cache cells with values that mark entries absent: @absent\n" if @absent;
}

sub gaussian {
    my ($u, $v) = (1 - rand, rand);
    return sqrt(-2 * log $u) * cos(6.283185307179586 * $v);
}

__END__

=head1 NAME

many_tests.pl - a batch of marker-level permutation tests on one core, on all cores, or in slices

=head1 SYNOPSIS

    perl -Mblib examples/many_tests.pl [--batch N] [--iterations N] [--stop-after H]
                                       [--workers N] [--slice I/N]
                                       [--mode serial|parallel|compare] [--output FILE]
    perl -Mblib examples/many_tests.pl --mode merge [--output FILE] SLICE_FILE...

=head1 OPTIONS

=over

=item B<--batch> N

The number of tests, one a marker (default 2000).

=item B<--iterations> N

The permutations of each test (default 1000).

=item B<--stop-after> H

Stops each test as soon as H of its null tables have scored at least its
observed score, with C<velmora_v2_sequential>, and gives its p-value by
C<sequential_p_value>; without it every test runs all its permutations with
C<velmora_v2>. H = 10 makes the default batch about five times as fast, its
null markers more than ten times, and finds the same discoveries (see the
README); the tests whose p-values are small run all their permutations all
the same.

=item B<--workers> N

The worker processes of a parallel run (default: one a core).

=item B<--slice> I/N

Runs only the I-th of N contiguous, nearly equal parts of the batch (default
1/1, the whole batch), as C<slice_range(I, N, batch)> of Kestrune::Velmora
cuts it.

=item B<--mode> serial|parallel|compare|merge

B<serial> runs the tests one after the other, B<parallel> over the workers;
both write a line C<INDEX OVER ITERATIONS P-VALUE> for each test, in index
order, to the standard output or the B<--output> file: the count of null
tables at or above the observed score, the permutations run (all of them
unless B<--stop-after> stopped the test) and the p-value; and their run time
on standard error. B<compare> (the default) runs the tests serially and
then in parallel, checks that the parallel results are the serial ones
(exiting with status 1 when they are not) and prints the tests per second
of each run and the speedup; for the serial run also the null and the
responding markers apart, and the discoveries at a false discovery rate of
0.05 (the tests whose p-values, adjusted with C<p_adjust(..., 'BH')>, are
0.05 or less). B<merge> checks slice files and writes the whole
batch's lines (see L</MERGE>).

=item B<--output> FILE

Writes the lines to FILE instead, after a first line that names the run:
C<# many_tests.pl --batch 2000 --iterations 1000 --slice 3/8>, or with
B<--stop-after> 10 C<# many_tests.pl --batch 2000 --iterations 1000 --stop-after 10 --slice 3/8>. They are
written to a temporary file beside it (C<.FILE.XXXXXX>), which is renamed
to FILE once every line is on disk: a run killed part-way leaves no FILE,
only the temporary file, which a rerun does not need.

=item B<--help>

This text.

=back

=head1 DESCRIPTION

Runs one C<velmora_v2> test a marker: five donors each give two control and
two treated samples, and each marker is measured in three replicate wells.
The data are made up inside the script, the same on every run, and all
markers share one null-sample cache of 2000 null samples a cell, enough for
the p-values that the discoveries of the batch rest on (see "What the test
is" in the module's documentation). Before the batch the script checks the
cells that its tests can draw from with C<null_cache_summary>: it dies when
one holds no null sample, and warns of cells with fewer samples than that
or with negative or NaN values. Building the cache takes about 0.4 seconds
at the start of each run.

Test I<i> (numbered from 1) seeds the C generator with
C<seed_rand(test_seed(i))> just before it runs, so its result depends only
on its data and its index: not on the process that runs it, nor on the
tests run before it in that process; and through C<test_seed> the draws of
neighbouring tests are unrelated. Parallel runs fork worker processes
through MCE (Debian: libmce-perl); without MCE the script says so on
standard error and runs serially.

When standard error is a terminal, the serial and parallel runs show there
the tests done, the rate and the time left, on one line rewritten every
second.

So the slices of a batch can run anywhere: the output of slices 1/N to N/N,
concatenated in that order, is the output of the whole batch, whichever mode
and machine ran each slice. With GNU parallel on one machine:

    parallel -k perl -Mblib examples/many_tests.pl --mode serial --slice {}/8 ::: 1 2 3 4 5 6 7 8 > all.txt

For runs that may be cut short, write each slice to its own file and merge
them:

    mkdir -p results
    parallel --joblog results/jobs.log --resume perl -Mblib examples/many_tests.pl \
        --mode serial --slice {}/8 --output results/slice-{}.txt ::: 1 2 3 4 5 6 7 8
    perl -Mblib examples/many_tests.pl --mode merge results/slice-*.txt > all.txt

The README shows runs over ssh on many machines and as a Slurm job array
(F<examples/many_tests.sbatch>).

=head1 MERGE

C<--mode merge> reads the slice files that runs with B<--output> wrote, in
any order, and checks that they hold every slice of one run once (the same
B<--batch>, B<--iterations>, B<--stop-after> or none, and slice count in
every first line), and that
each holds exactly its slice's tests, in order, each on a whole line. Then
it writes the lines of all the slices in order, which is what one serial
run of the whole batch prints, to the standard output, or to the
B<--output> file with the first line of slice 1/1.

Otherwise it writes nothing, names on standard error each slice that is
missing, in more than one file, from another run, or missing, repeating or
misplacing tests, or cut short, and ends with the line
C<slices to rerun: I J ... (of N)>; it exits with status 1.

=cut
