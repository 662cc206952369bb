use strict;
use warnings;
use Test::More;

use lib 't/lib';
use Velmora::TestUtil qw(fresh_perl);

# The trace of velmora_v2 (debug set): its exact bytes, and its place among
# what the script itself prints, with stdout a pipe and a file. The trace
# goes through C's stdout, the script's output through perl's own buffer;
# each run is a fresh perl whose stdout we capture.

# One group, set flags 0 and 1, values 5 and 3 over a scale of 2.
my $ONE_GROUP = q{
    use Kestrune::Velmora;
    sub one_group {
        my ($debug) = @_;
        Kestrune::Velmora::velmora_v2([[], ['', '']], [[5, 3, 2]], 2, 1, 0, [0, 0], [0, 1], $debug);
    }
};

my $ONE_GROUP_TRACE = join '',
    "count = 0\n",
    "rd 0 1 0 = 1.000000\n", "posortowane:\n", "1.000\n", "mediana = 1.000000\n",
    "rd 1 0 0 = 1.000000\n", "posortowane:\n", "1.000\n", "mediana = 1.000000\n",
    "rdiffs:\t1.000\t1.000\t",
    "\ncdiffs:\t",
    "\nrmed = 1.000 rmad = 0.000 cmad = 0.000 score = 1.000\n",
    "over = 0\n";

is(fresh_perl($ONE_GROUP . 'print "result ", one_group(1), "\n"'), $ONE_GROUP_TRACE . "result 0\n",
   'one group: the exact trace');

# Three rows (set 0, 1, 1) in one group, two columns: between-set lists of
# four and two differences (sorted, even medians), negative values, and two
# within-set row medians of opposite sign, printed with their sign.
my $THREE_ROWS = join '',
    "count = 0\n",
    "rd 0 1 0 = 1.000000\n", "rd 0 1 1 = -2.000000\n", "rd 0 2 0 = 2.000000\n", "rd 0 2 1 = 0.000000\n",
    "posortowane:\n", "2.000\n", "1.000\n", "0.000\n", "-2.000\n", "mediana = 0.500000\n",
    "rd 1 0 0 = 1.000000\n", "rd 1 0 1 = -2.000000\n",
    "posortowane:\n", "1.000\n", "-2.000\n", "mediana = -0.500000\n",
    "rd 2 0 0 = 2.000000\n", "rd 2 0 1 = 0.000000\n",
    "posortowane:\n", "2.000\n", "0.000\n", "mediana = 1.000000\n",
    "rdiffs:\t0.500\t-0.500\t1.000\t",
    "\ncdiffs:\t1.500\t-1.500\t",
    "\nrmed = 0.500 rmad = 0.500 cmad = 1.500 score = -1.500\n",
    "over = 0\n";
is(fresh_perl(q{
    use Kestrune::Velmora;
    print Kestrune::Velmora::velmora_v2([[], ['', '', ''], ['', '']], [[5, 3, 1, 2], [2, 4, 2, 1]],
                                        3, 2, 0, [4, 4, 4], [0, 1, 1], 1);
}), $THREE_ROWS . '0', 'three rows, two columns: the exact trace');

# Output printed by the script around the call stays in place: the call
# flushes perl's buffer before its own lines, and its own before returning.
my $AROUND = $ONE_GROUP . q{
    print "before";
    my $r = one_group(1);
    print "between $r\n";
    one_group(-1);
    print "after\n";
};
my $around = "before$ONE_GROUP_TRACE" . "between 0\n$ONE_GROUP_TRACE" . "after\n";
is(fresh_perl($AROUND), $around, 'stdout a pipe: script output before, between and after the traces');
is(fresh_perl({ stdout_file => 1 }, $AROUND), $around, 'stdout a file: the same');

is(fresh_perl($ONE_GROUP . 'print "a"; my $r = one_group(0); print "b$r"'), 'ab0', 'debug 0 prints nothing');

# With iterations, only the observed score is traced, and "over" is the
# result. Several samples per cell, so that the result depends on the draws:
# the trace must not change it (two fresh processes, same generator state).
my $DRAWS = q{
    use Kestrune::Velmora;
    use Velmora::TestUtil qw(floats);
    my @cache = ([], ['', '', ''], ['', floats(6, 2, 2, 1, 5, 4, 2, 3, 3, 9, 9)]);
    sub draws {
        Kestrune::Velmora::velmora_v2(\@cache, [[5, 3, 2, 2], [4, 1, 3, 1]], 3, 2, 40, [0, 0, 0], [0, 1, 0],
                                      $_[0]);
    }
};
my $plain  = fresh_perl($DRAWS . 'print "result ", draws(0), "\n"');
my $traced = fresh_perl($DRAWS . 'print "result ", draws(1), "\n"');
my ($result) = $plain =~ /^result (\d+)\n\z/ or diag $plain;
ok($result > 0 && $result < 40, "the draws decide the result ($result of 40)");
like($traced, qr/\Acount = 40\nrd 0 1 0 = /, 'traced: count line, then the score trace');
is(() = $traced =~ /^rmed = /mg, 1, 'traced: one score summary (the observed score)');
like($traced, qr/\nover = $result\nresult $result\n\z/, 'traced: over = the result, the same as untraced');

done_testing;
