# examples/many_tests.pl, its slice files: written with --output, the run's
# first line, then its lines; merged in any order, the serial run; and the
# merge that checks them and refuses every line its run cannot have written,
# saying which slices to rerun.
use strict;
use warnings;
use Test::More;

use File::Basename qw(dirname);
use File::Temp qw(tempdir);

use lib 't/lib';
use Velmora::TestUtil qw(slurp);
use Velmora::ManyTestsRun qw(@batch @stopping $tmp $many_tests limit_test_time run_script output_of slice_files);

limit_test_time(300);

my $serial = output_of([], @batch, qw(--mode serial));
my @lines = split /\n/, $serial;
my $stopped_serial = output_of([], @stopping, qw(--mode serial));

# Slice files: the run's first line, then its lines; merged, the serial run.
my @slice_files = slice_files(4, @batch);
my $slice_dir = dirname($slice_files[0]);
my %slice_text = map { ($_ => slurp($slice_files[ $_ - 1 ])) } 1 .. 4;
is($slice_text{2}, "# many_tests.pl --batch 40 --iterations 200 --slice 2/4\n"
                 . join('', map { "$_\n" } @lines[ 10 .. 19 ]), 'a slice file: its run, then its lines');
output_of([], qw(--batch 040 --iterations 0200 --mode serial --slice 02/04 --output), "$tmp/zeros.txt");
is(slurp("$tmp/zeros.txt"), $slice_text{2}, '... the same for numbers written with leading zeros');
opendir my $listing, $slice_dir or die "$slice_dir: $!";
is_deeply([ sort grep { !/\A\.\.?\z/ } readdir $listing ], [ map { "slice-$_.txt" } 1 .. 4 ],
    '... and no temporary file left');
is(output_of([], qw(--mode merge), reverse @slice_files), $serial, 'merged in any order: the serial run');
output_of([], qw(--mode merge --output), "$tmp/merged.txt", @slice_files);
output_of([], @batch, qw(--mode serial --output), "$tmp/whole.txt");
is(slurp("$tmp/merged.txt"), slurp("$tmp/whole.txt"), 'merged into a file: the whole batch as one slice file');

# The same with tests that stop early: the option in every first line.
my @stopping_files = slice_files(4, @stopping);
my ($stopping_header) = split /^/, slurp($stopping_files[1]);
is($stopping_header, "# many_tests.pl --batch 40 --iterations 200 --stop-after 10 --slice 2/4\n",
    'a slice file of a stopping run names --stop-after');
is(output_of([], qw(--mode merge), reverse @stopping_files), $stopped_serial,
    '... and its slice files merge to its serial run');
output_of([], qw(--mode merge --output), "$tmp/merged-stopping.txt", @stopping_files);
output_of([], @stopping, qw(--mode serial --output), "$tmp/whole-stopping.txt");
is(slurp("$tmp/merged-stopping.txt"), slurp("$tmp/whole-stopping.txt"), '... into a file as one slice file too');

# A broken set of slice files: what the merge says about it, and the slices
# it says to rerun. Each case changes some of the four good files of the
# run without --stop-after (or of the one with --stop-after 10; undef
# removes one) and adds others. Slice 3 holds tests 21 to 30; test 25 is on
# line 6 of its file.
{
    my %stopping_text = map { ($_ => slurp($stopping_files[ $_ - 1 ])) } 1 .. 4;
    my $run_header = "# many_tests.pl --batch 40 --iterations 200 --slice";
    my ($header3, @lines3) = split /^/, $slice_text{3};
    my ($stopping_header3, @stopping_lines3) = split /^/, $stopping_text{3};
    # Slice 3 with test 25's line changed to @fields (INDEX OVER ITERATIONS
    # P-VALUE EFFECT, undef where they stay), or with lines after it.
    my $with_25 = sub {
        my ($header, $lines, $fields, @after) = @_;
        my @values = split ' ', $lines->[4];
        $values[$_] = $fields->[$_] // $values[$_] for 0 .. $#values;
        return join '', $header, @$lines[ 0 .. 3 ], "@values\n", @after, @$lines[ 5 .. 9 ];
    };
    my $plain_25 = sub { return { 3 => $with_25->($header3, \@lines3, @_) } };
    my $stopping_25 = sub { return { %stopping_text, 3 => $with_25->($stopping_header3, \@stopping_lines3, @_) } };
    my $p25 = (split ' ', $lines3[4])[3];
    my $line_25 = qr{^  slice 3/4 \(\S+/slice-3\.txt\): line 6 \(test 25\): }m;
    my $shape = "is not $ManyTests::LINE_SHAPE";
    my $huge = 2147483647;
    my @cases = (
        [ 'a slice missing', { 2 => undef }, [ qr{^  slice 2/4: no file \(tests 11 to 20\)$}m ], '2 (of 4)' ],
        [ 'a slice in two files', { copy => $slice_text{3} },
          [ qr{^  slice 3/4: in 2 files, keep one: \S+/copy\.txt \S+/slice-3\.txt$}m ], undef ],
        [ 'a file cut inside a line', { 4 => substr($slice_text{4}, 0, -3) },
          [ qr{^  slice 4/4 \(\S+/slice-4\.txt\): the last line is cut short: the file is truncated$}m,
            qr{^  slice 4/4 \(\S+\): tests missing: 40$}m ], '4 (of 4)' ],
        [ 'a file cut after a line', { 3 => join '', $header3, @lines3[ 0 .. 6 ] },
          [ qr{^  slice 3/4 \(\S+\): tests missing: 28 to 30$}m ], '3 (of 4)' ],
        [ 'a file with only its first line', { 1 => "$run_header 1/4\n" },
          [ qr{^  slice 1/4 \(\S+\): tests missing: 1 to 10$}m ], '1 (of 4)' ],
        [ 'two lines swapped', { 3 => join '', $header3, @lines3[ 1, 0, 2 .. 9 ] },
          [ qr{^  slice 3/4 \(\S+\): test 21 is out of place: it comes after test 22$}m ], '3 (of 4)' ],
        [ "a line of another slice, a test repeated", { 3 => join '', $slice_text{3}, $lines3[4], $lines[0] . "\n" },
          [ qr{^  slice 3/4 \(\S+\): test 25 is repeated$}m,
            qr{^  slice 3/4 \(\S+\): test 1 is out of place: the slice holds tests 21 to 30$}m ], '3 (of 4)' ],
        [ 'a line repeated right after itself', $plain_25->([], $lines3[4]),
          [ qr{^  slice 3/4 \(\S+\): test 25 is repeated$}m ], '3 (of 4)' ],
        [ 'a test written again with a leading zero', $plain_25->([], '0' . $lines3[4]),
          [ qr{^  slice 3/4 \(\S+\): line 7 \Q$shape\E$}m ], '3 (of 4)' ],
        [ 'a line that is not a result', { 3 => join '', $header3, @lines3[ 0 .. 4 ], "oops\n", @lines3[ 5 .. 9 ] },
          [ qr{^  slice 3/4 \(\S+\): line 7 \Q$shape\E$}m ], '3 (of 4)' ],
        [ 'an effect that is not a number', $plain_25->([ (undef) x 4, 'up' ]),
          [ qr{^  slice 3/4 \(\S+\): line 6 \Q$shape\E$}m, qr{^  slice 3/4 \(\S+\): tests missing: 25$}m ], '3 (of 4)' ],
        [ 'a count above its iterations', $plain_25->([ undef, 201 ]),
          [ qr{${line_25}its count 201 is more than its 200 iterations$}m ], '3 (of 4)' ],
        [ 'a line of a run of 10 iterations', $plain_25->([ undef, 3, 10, '0.363636' ]),
          [ qr{${line_25}it ran 10 iterations, where the run's tests run 200$}m ], '3 (of 4)' ],
        [ 'a test that stopped, in a run without --stop-after', $plain_25->([ undef, 3, 57, '0.0526316' ]),
          [ qr{${line_25}it ran 57 iterations, where the run's tests run 200$}m ], '3 (of 4)' ],
        [ '999 iterations', $plain_25->([ undef, 3, 999, '0.004' ]),
          [ qr{${line_25}it ran 999 iterations, where the run's tests run 200$}m ], '3 (of 4)' ],
        [ '999 iterations, with --stop-after', $stopping_25->([ undef, 3, 999, '0.004' ]),
          [ qr{${line_25}it ran 999 iterations, more than the run's 200$}m ], '3 (of 4)' ],
        [ 'a count above --stop-after', $stopping_25->([ undef, 11, 57, '0.192982' ]),
          [ qr{${line_25}its count 11 is more than --stop-after 10$}m ], '3 (of 4)' ],
        [ 'a test that ended early below --stop-after', $stopping_25->([ undef, 3, 57, '0.0689655' ]),
          [ qr{${line_25}it ended after 57 of 200 iterations with a count of 3, below --stop-after 10$}m ], '3 (of 4)' ],
        (map { [ "a p-value of '$_'", $plain_25->([ (undef) x 3, $_ ]),
                 [ qr{${line_25}its p-value \Q$_\E is not \Q$p25\E, that of its counts$}m ], '3 (of 4)' ] } '-', 'e', '0.5'),
        [ 'a slice of the run with --stop-after', { 2 => slurp($stopping_files[1]) },
          [ qr{^  \S+/slice-2\.txt: from another run \('# many_tests\.pl --batch 40 --iterations 200 --stop-after 10 --slice 2/4'\)$}m,
            qr{^  slice 2/4: no file \(tests 11 to 20\)$}m ], '2 (of 4)' ],
        [ 'a slice of another run',
          { 2 => "# many_tests.pl --batch 40 --iterations 500 --slice 2/4\n" . join('', @lines3) },
          [ qr{^  \S+/slice-2\.txt: from another run \('# many_tests\.pl --batch 40 --iterations 500 --slice 2/4'\)$}m,
            qr{^  slice 2/4: no file \(tests 11 to 20\)$}m ], '2 (of 4)' ],
        [ 'a slice numbered 5 of 4', { 5 => "$run_header 5/4\n" },
          [ qr{^  \S+/slice-5\.txt: not a slice file of many_tests\.pl \(its first line has --slice 5/4: --slice I/N needs 1 <= I <= N\)$}m ],
          undef ],
        [ 'a first line with --stop-after deleted', { 3 => join '', $header3, @stopping_lines3 },
          [ map { my ($index, $ran) = (split ' ')[ 0, 2 ];
                  $ran < 200 ? qr{^  slice 3/4 \(\S+\): line \d+ \(test $index\): it ran $ran iterations, where the run's tests run 200$}m : () }
                @stopping_lines3 ], '3 (of 4)' ],
        [ 'a first line written otherwise', { 3 => "# many_tests.pl --batch 40 --iterations 0200 --slice 3/4\n" . join('', @lines3) },
          [ qr{^  \S+/slice-3\.txt: not a slice file of many_tests\.pl \(its first line is not '\Q# many_tests.pl --batch B --iterations R [--stop-after H] [--null NULL] [--decide PROCEDURE] [--epsilon E] [--budget P] --slice I/N\E'\)$}m,
            qr{^  slice 3/4: no file}m ], '3 (of 4)' ],
        [ 'a first line with 20-digit iterations',
          { 3 => "# many_tests.pl --batch 40 --iterations 99999999999999999999 --slice 3/4\n" . join('', @lines3) },
          [ qr{^  \S+/slice-3\.txt: not a slice file of many_tests\.pl \(its first line has --iterations 99999999999999999999: --iterations must be at most $huge\)$}m,
            qr{^  slice 3/4: no file}m ], '3 (of 4)' ],
        [ 'a file that is not a slice file', { notes => "results\n" },
          [ qr{^  \S+/notes\.txt: not a slice file of many_tests\.pl }m ], undef ],
        # Numbers at the limits in a first line: the merge's work depends on
        # the files, not on them.
        [ "a lone slice of $huge", { (map { ($_ => undef) } 1 .. 4), huge => "$run_header 1/$huge\n" },
          [ (map { qr{^  slice $_/$huge: no file \(tests 1 to 0\)$}m } 2 .. 101),
            qr{^  slices 102/$huge to $huge/$huge: no files \(tests 1 to 40\)$}m ],
          join(' ', 2 .. 101) . " 102 to $huge (of $huge)" ],
        [ "a batch of $huge", { (map { ($_ => undef) } 1 .. 4),
                                huge => "# many_tests.pl --batch $huge --iterations 200 --slice 1/1\n$lines[0]\n" },
          [ qr{^  slice 1/1 \(\S+\): tests missing: 2 to $huge$}m ], '1 (of 1)' ],
    );
    for my $case (@cases) {
        my ($name, $changes, $messages, $rerun) = @$case;
        my $dir = tempdir(DIR => $tmp);
        my %text = (%slice_text, %$changes);
        for my $key (grep { defined $text{$_} } keys %text) {
            my $file = $key =~ /\A[0-9]\z/ ? "$dir/slice-$key.txt" : "$dir/$key.txt";
            open my $out, '>', $file or die "$file: $!";
            print {$out} $text{$key};
            close $out or die "$file: $!";
        }
        my $start = time;
        my ($status, $out, $err) = run_script($many_tests, [], qw(--mode merge), glob "$dir/*.txt");
        is($status, 1, "merge of $name: exits 1");
        is($out, '', '... writes no lines');
        like($err, qr/\Amany_tests\.pl: the slice files do not make up the batch:\n/, '... says so');
        like($err, $_, '... and what is wrong') for @$messages;
        my @reported = $err =~ /^  /mg;
        is(scalar @reported, scalar @$messages, '... and nothing else') or diag $err;
        if (defined $rerun) {
            like($err, qr{^slices to rerun: \Q$rerun\E\n\z}m, "... and the slices to rerun");
        }
        else {
            unlike($err, qr/rerun/, '... and no slice to rerun');
        }
        cmp_ok(time - $start, '<', 20, '... promptly');
    }
}

done_testing;
