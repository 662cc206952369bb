# Perl code that runs while a call reads its arguments (here a tied FETCH)
# may reassign or drop cache cells and arrays the call has already read.
# The call must notice a moved buffer instead of reading freed memory, keep
# what it holds alive, and give every reference back afterwards.
use strict;
use warnings;
use Test::More;

use B ();
use Kestrune::Velmora;
use lib 't/lib';
use Velmora::TestUtil qw(floats);

sub refcount { B::svref_2object($_[0])->REFCNT }

# velmora reads pcounts[0][1] after pcache[0][0] and pcache[1][0]. Cell
# [0][0] holds two values, so that it can also shrink in place: the same
# buffer, fewer bytes.
my @cases = (
    [ 'velmora: a read cell gets a longer string',
        sub { my $cache = shift; $cache->[0][0] = 'x' x 100_000 },
        qr/^Kestrune::Velmora::velmora: pcache\[0\]\[0\] was changed while the arguments were read at /, ],
    [ 'velmora: a read cell is undefined',
        sub { my $cache = shift; undef $cache->[1][0] },
        qr/^Kestrune::Velmora::velmora: pcache\[1\]\[0\] was changed while the arguments were read at /, ],
    [ 'velmora: a read cell is shrunk in place',
        sub { my $cache = shift; substr($cache->[0][0], 4) = '' },
        qr/^Kestrune::Velmora::velmora: pcache\[0\]\[0\] was changed while the arguments were read at /, ],
    [ 'velmora: the row holding read cells is dropped',
        sub { my $cache = shift; $cache->[0] = [] },
        qr/^Kestrune::Velmora::velmora: pcache\[0\] is not an array reference|pcache\[0\]\[1\] is missing/ ],
);
for my $case (@cases) {
    my ($name, $change, $error) = @$case;
    my $cache  = [ [ floats(5, 5), floats(6) ], [ floats(7), floats(8) ] ];
    my $counts = [ [ 1, 1 ], [ 1, 1 ] ];
    tie $counts->[0][1], 'Velmora::TestUtil::RunsCode', sub { $change->($cache) }, 1;
    ok(!eval { Kestrune::Velmora::velmora($cache, $counts, 5, 0); 1 }, "$name: dies");
    like($@, $error, "$name: message");
}

{
    # Reassigned in place with a string of the same length: the buffer stays
    # the cell's own, and the call reads the new value.
    my $cache  = [ [ floats(1), floats(1) ], [ floats(1), floats(1) ] ];
    my $counts = [ [ 1, 1 ], [ 1, 1 ] ];
    tie $counts->[0][1], 'Velmora::TestUtil::RunsCode', sub { substr($cache->[0][0], 0, 4) = floats(9) }, 1;
    is(Kestrune::Velmora::velmora($cache, $counts, 5, 0.5), 5, 'velmora: same-length rewrite is read');
}

{
    # The caller's only reference to pcache goes away while reading pcounts.
    my $cache  = [ [ floats(5), floats(6) ], [ floats(7), floats(8) ] ];
    my $counts = [ [ 1, 1 ], [ 1, 1 ] ];
    tie $counts->[1][1], 'Velmora::TestUtil::RunsCode', sub { undef $cache }, 1;
    is(Kestrune::Velmora::velmora($cache, $counts, 3, 100), 0, 'velmora: pcache dropped mid-call');
}

for my $case ([ velmora_v2 => 0 ], [ velmora_v2_sequential => 5 ]) {
    # velmora_v2 with n = 3 reads pcache[1][1], [1][2], [2][1] in that order,
    # and so does velmora_v2_sequential (its last argument the limit).
    my ($sub, $last) = @$case;
    my @cache;
    $cache[1][1] = floats(5, 3, 2);
    $cache[2][1] = floats(1, 1, 1, 1);
    tie $cache[1][2], 'Velmora::TestUtil::RunsCode', sub { $cache[1][1] = 'y' x 100_000 }, floats(1, 1, 1, 1);
    ok(!eval {
        no strict 'refs';
        &{"Kestrune::Velmora::$sub"}(\@cache, [ [ 5, 3, -1, 2 ] ], 3, 1, 20, [ 0, 0, 0 ], [ 0, 1, 1 ], $last);
        1;
    }, "$sub: a read cell gets a longer string");
    like($@, qr/^Kestrune::Velmora::$sub: pcache\[1\]\[1\] was changed while the arguments were read at /,
        "$sub: message");
}

{
    # Held cells and arrays are released after a normal return and after a croak.
    my $cache  = [ [ floats(5), floats(6) ], [ floats(7), floats(8) ] ];
    my $counts = [ [ 1, 1 ], [ 1, 1 ] ];
    my @before = map { refcount($_) } \$cache->[0][0], \$cache->[1][1], $cache, $counts;
    Kestrune::Velmora::velmora($cache, $counts, 3, 0);
    eval { Kestrune::Velmora::velmora($cache, [ [ 1, 1 ], [ 1, -1 ] ], 3, 0) };
    like($@, qr/pcounts\[1\]\[1\] is negative/, 'croak after cells were held');
    is_deeply([ map { refcount($_) } \$cache->[0][0], \$cache->[1][1], $cache, $counts ], \@before,
        'reference counts are back where they were');
}

done_testing;
