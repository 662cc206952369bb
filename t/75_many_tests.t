# examples/many_tests.pl: every test seeded by its index, so that a serial
# run, a parallel run and the concatenated slices of a batch print the same
# bytes; without MCE it says so and runs serially. And its companion
# examples/plot_null_distribution.pl draws the same picture every time.
use strict;
use warnings;
use Test::More;

use File::Path qw(make_path);
use File::Temp qw(tempdir);

my $many_tests = 'examples/many_tests.pl';
my $plot       = 'examples/plot_null_distribution.pl';
my @batch      = qw(--batch 40 --iterations 200);
my $tmp        = tempdir(CLEANUP => 1);

# Runs a script in a fresh perl with this test's @INC (so the built module)
# after @$extra_inc; returns its exit status, standard output and standard error.
sub run_script {
    my ($script, $extra_inc, @args) = @_;
    my @inc = map { "-I$_" } @$extra_inc, grep { !ref } @INC;
    open my $saved_stderr, '>&', \*STDERR or die "cannot dup STDERR: $!";
    open STDERR, '>', "$tmp/stderr" or die "$tmp/stderr: $!";
    open my $pipe, '-|', $^X, @inc, $script, @args or die "cannot run $^X: $!";
    my $out = do { local $/; <$pipe> } // '';
    close $pipe;
    my $status = $? >> 8;
    open STDERR, '>&', $saved_stderr or die "cannot restore STDERR: $!";
    open my $in, '<', "$tmp/stderr" or die "$tmp/stderr: $!";
    my $err = do { local $/; <$in> } // '';
    return ($status, $out, $err);
}

# The output of a run that should succeed.
sub output_of {
    my ($extra_inc, @args) = @_;
    my ($status, $out, $err) = run_script($many_tests, $extra_inc, @args);
    is($status, 0, "@args: exits 0") or diag $err;
    return $out;
}

my $have_mce = eval { require MCE::Loop; 1 };

my $serial = output_of([], @batch, qw(--mode serial));
my @lines = split /\n/, $serial;
is(scalar @lines, 40, 'serial: one line a test');
is_deeply([ map { (split ' ', $_)[0] } @lines ], [ 1 .. 40 ], 'serial: in index order');
my @malformed = grep { !/\A[0-9]+ [0-9]+ [0-9.e-]+\z/ } @lines;
is_deeply(\@malformed, [], 'serial: lines of index, over and p-value');
my %overs = map { (split ' ', $_)[1] => 1 } @lines;
cmp_ok(scalar keys %overs, '>', 20, 'serial: the tests give different counts') or diag $serial;

my @slices = map { "$_/3" } 1 .. 3;
is(join('', map { output_of([], @batch, qw(--mode serial --slice), $_) } @slices), $serial,
    'slices 1/3, 2/3 and 3/3 concatenated are the serial run');

SKIP: {
    if (!$have_mce) {
        diag 'MCE is not installed (Debian: libmce-perl): the parallel runs are not tested';
        skip 'MCE is not installed', 8;
    }
    is(output_of([], @batch, qw(--mode parallel --workers 2)), $serial, 'parallel on 2 workers: the serial run');
    is(join('', map { output_of([], @batch, qw(--mode parallel --workers 2 --slice), $_) } @slices), $serial,
        'slices run in parallel: the serial run');
    like(output_of([], @batch, qw(--mode compare --workers 2)),
        qr/^parallel results identical to the serial ones; speedup [0-9.]+$/m, 'compare: finds them identical');
}

# A new directory for the front of @INC in which $module fails to load, as
# if it were not installed.
sub hiding {
    my ($module) = @_;
    (my $path = "$module.pm") =~ s{::}{/}g;
    my $dir = tempdir(DIR => $tmp);
    (my $module_dir = "$dir/$path") =~ s{/[^/]+\z}{};
    make_path($module_dir);
    open my $out, '>', "$dir/$path" or die "$dir/$path: $!";
    print {$out} "die qq($module is hidden from this test\\n);\n";
    close $out;
    return $dir;
}

{
    my $without_mce = hiding('MCE::Loop');
    my ($status, $out, $err) = run_script($many_tests, [$without_mce], @batch, qw(--mode parallel));
    is($status, 0, 'without MCE, parallel: exits 0');
    like($err, qr/^MCE is not installed \(Debian: libmce-perl\): running serially on one core$/m, '... says so');
    is($out, $serial, '... and prints the serial run');
    ($status, $out) = run_script($many_tests, [$without_mce], @batch, qw(--mode compare));
    like($out, qr/^serial, 1 core: .* tests\/s$/m, 'without MCE, compare runs serially');
    unlike($out, qr/parallel/, '... and only serially');
}

# Bad options: status 2 and a word on what is wrong.
for my $case ([ [qw(--slice 4/3)], qr/--slice I\/N needs 1 <= I <= N/ ],
              [ [qw(--slice 2)], qr/--slice is I\/N/ ],
              [ [qw(--mode fast)], qr/--mode is serial, parallel or compare/ ],
              [ [qw(--batch 0)], qr/--batch must be 1 or more/ ],
              [ [qw(--workers 0)], qr/--workers must be 1 or more/ ],
              [ [qw(--batch many)], qr/Value "many" invalid for option batch/ ]) {
    my ($args, $message) = @$case;
    my ($status, $out, $err) = run_script($many_tests, [], @$args);
    is($status, 2, "@$args: exits 2");
    like($err . $out, $message, '... saying why');
}

# The picture: seeded, so two runs write the same bytes.
SKIP: {
    if (!eval { require Chart::Gnuplot; 1 }) {
        diag 'Chart::Gnuplot is not installed (Debian: libchart-gnuplot-perl): the picture is not tested';
        skip 'Chart::Gnuplot is not installed', 4;
    }
    my @pngs = map { "$tmp/plot$_.png" } 1, 2;
    my ($status, undef, $err) = run_script($plot, [], '--output', $pngs[0]);
    if ($err =~ /not installed: gnuplot/) {
        diag 'gnuplot is not installed (Debian: gnuplot-nox): the picture is not tested';
        skip 'gnuplot is not installed', 4;
    }
    is($status, 0, "$plot: exits 0") or diag $err;
    ($status, undef, $err) = run_script($plot, [], '--output', $pngs[1]);
    is($status, 0, "$plot: exits 0 again") or diag $err;
    my @bytes = map { open my $in, '<:raw', $_ or die "$_: $!"; local $/; scalar <$in> } @pngs;
    like($bytes[0], qr/\A\x89PNG\r\n\x1a\n/, 'it writes a PNG');
    ok($bytes[0] eq $bytes[1], 'a second run writes the same PNG');
}
{
    my ($status, $out, $err) = run_script($plot, [ hiding('Chart::Gnuplot') ], '--output', "$tmp/none.png");
    is($status, 0, 'without Chart::Gnuplot the plotting example exits 0');
    like($err, qr/not installed: Chart::Gnuplot \(Debian: libchart-gnuplot-perl\)/, '... saying so');
    ok(!-e "$tmp/none.png", '... and writes nothing');
}

done_testing;
