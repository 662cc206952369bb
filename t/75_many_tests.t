# examples/many_tests.pl: every test seeded by its index, so that a serial
# run, a parallel run and the concatenated slices of a batch print the same
# bytes; without MCE it says so and runs serially.
use strict;
use warnings;
use Test::More;

use File::Path qw(make_path);
use File::Temp qw(tempdir);

my $script = 'examples/many_tests.pl';
my @batch  = qw(--batch 40 --iterations 200);
my $tmp    = tempdir(CLEANUP => 1);

# Runs the script in a fresh perl with this test's @INC (so the built module)
# after @extra_inc; returns its exit status, standard output and standard error.
sub run_script {
    my ($extra_inc, @args) = @_;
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
    my ($status, $out, $err) = run_script($extra_inc, @args);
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
    skip 'MCE is not installed', 8 unless $have_mce;
    is(output_of([], @batch, qw(--mode parallel --workers 2)), $serial, 'parallel on 2 workers: the serial run');
    is(join('', map { output_of([], @batch, qw(--mode parallel --workers 2 --slice), $_) } @slices), $serial,
        'slices run in parallel: the serial run');
    like(output_of([], @batch, qw(--mode compare --workers 2)),
        qr/^parallel results identical to the serial ones; speedup [0-9.]+$/m, 'compare: finds them identical');
}

# MCE hidden behind a module that fails to load.
{
    make_path("$tmp/no_mce/MCE");
    open my $module, '>', "$tmp/no_mce/MCE/Loop.pm" or die "$tmp/no_mce/MCE/Loop.pm: $!";
    print {$module} "die qq(MCE is hidden from this test\\n);\n";
    close $module;

    my ($status, $out, $err) = run_script(["$tmp/no_mce"], @batch, qw(--mode parallel));
    is($status, 0, 'without MCE, parallel: exits 0');
    like($err, qr/^MCE is not installed \(Debian: libmce-perl\): running serially on one core$/m, '... says so');
    is($out, $serial, '... and prints the serial run');
    ($status, $out) = run_script(["$tmp/no_mce"], @batch, qw(--mode compare));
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
    my ($status, $out, $err) = run_script([], @$args);
    is($status, 2, "@$args: exits 2");
    like($err . $out, $message, '... saying why');
}

done_testing;
