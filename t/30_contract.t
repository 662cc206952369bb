use strict;
use warnings;
use Test::More;

use B ();
use Kestrune::Velmora;
use lib 't/lib';
use Velmora::TestUtil qw(floats);

# A scalar that counts how often its value is fetched.
package Velmora::CountedScalar {
    sub TIESCALAR { my ($class, $value, $log) = @_; return bless [ $value, $log ], $class }
    sub FETCH     { my ($self) = @_; ++${ $self->[1] }; return $self->[0] }
    sub STORE     { die "STORE on a read-only argument\n" }
}

my $file = __FILE__;

# Wrong argument counts: the usage message, before any argument is read.
my $velmora_usage = 'Usage: Kestrune::Velmora::velmora(pcache, pcounts, n, pthresh)';
my $velmora_v2_usage =
    'Usage: Kestrune::Velmora::velmora_v2(pcache, ptable, n, h, count, pgroup, pset, debug)';
for my $case (
    [ \&Kestrune::Velmora::velmora,    $velmora_usage,    0, 3, 5 ],
    [ \&Kestrune::Velmora::velmora_v2, $velmora_v2_usage, 0, 7, 9 ],
) {
    my ($sub, $usage, @counts) = @$case;
    for my $count (@counts) {
        my $fetches = 0;
        my @args;
        tie $args[$_], 'Velmora::CountedScalar', 1, \$fetches for 0 .. $count - 1;
        my $ok = eval { $sub->(@args); 1 };
        ok(!$ok, "$count arguments fail");
        like($@, qr/^\Q$usage\E at \Q$file\E line \d+\.\n\z/, "$count arguments: usage message");
        is($fetches, 0, "$count arguments: no argument fetched");
    }
}
{
    # The probe does see reads: with the right count, n is read first.
    my $fetches = 0;
    my @args;
    tie $args[$_], 'Velmora::CountedScalar', 1, \$fetches for 0 .. 3;
    eval { Kestrune::Velmora::velmora(@args) };
    cmp_ok($fetches, '>', 0, 'four tied arguments are read');
}

# One cell holding the value 5, drawn once per iteration.
my @five = ([ [ floats(5) ] ], [ [1] ]);

# One integer result, also in list context.
for my $case (
    [ 'velmora',    sub { Kestrune::Velmora::velmora(@five, 3, 4) }, 3 ],
    [ 'velmora_v2', sub { Kestrune::Velmora::velmora_v2([], [ [0] ], 0, 0, 0, [0], [0], 0) }, 0 ],
) {
    my ($name, $call, $expected) = @$case;
    my @result = $call->();
    is(scalar @result, 1, "$name returns one value in list context");
    is($result[0], $expected, "$name result");
    ok(B::svref_2object(\$result[0])->FLAGS & B::SVf_IOK, "$name result is an integer");
    my $scalar = $call->();
    is($scalar, $expected, "$name in scalar context");
}

# Integer arguments convert as perl converts them: truncated toward zero.
# Cell (0,0) holds 10 and is drawn from d times, cell (1,0) holds 1 and is
# drawn from 12 times: the median is 1 for d = 11, 5.5 for d = 12 and 10 for
# d = 13, so thresholds 5 and 6 tell the three apart.
my $grid = sub { my ($d) = @_; return ([ [ floats(10), '' ], [ floats(1), '' ] ], [ [ $d, 0 ], [ 12, 0 ] ]) };
for my $case (
    [ 'n 12.7',          [ @five, 12.7, 4 ],          12 ],
    [ 'n "12"',          [ @five, '12', 4 ],          12 ],
    [ 'n -0.9',          [ @five, -0.9, 4 ],          0 ],
    [ 'pthresh "-4.5"',  [ @five, 3, '-4.5' ],        3 ],
    [ 'pthresh "5"',     [ @five, 3, '5' ],           0 ],
    [ 'draw count 12',   [ $grid->(12), 4, 5 ],       4 ],
    [ 'draw count 12',   [ $grid->(12), 4, 6 ],       0 ],
    [ 'draw count 12.7', [ $grid->(12.7), 4, 5 ],     4 ],
    [ 'draw count 12.7', [ $grid->(12.7), 4, 6 ],     0 ],
    [ 'draw count "12"', [ $grid->('12'), 4, 5 ],     4 ],
    [ 'draw count "12"', [ $grid->('12'), 4, 6 ],     0 ],
) {
    my ($name, $args, $expected) = @$case;
    is(Kestrune::Velmora::velmora(@$args), $expected, "$name, pthresh $args->[3]");
}

# A cache cell is read by its internal bytes. The characters e9 'A' 'B' e9,
# held as UTF-8, are the bytes c3 a9 41 42 c3 a9: one whole value, 48.41...
# Downgraded they would be e9 41 42 e9, a value of magnitude 1.5e25.
my $text = "\x{e9}AB\x{e9}";
utf8::upgrade($text);
my $encoded = $text;
utf8::encode($encoded);
my $internal = unpack 'f', $encoded;
my $downgraded = unpack 'f', pack 'C*', map {ord} split //, $text;
cmp_ok(abs $downgraded, '>', 1e20, 'the downgraded bytes form another value');
cmp_ok($internal, '>', 48, 'the internal bytes form the value 48.41...');
for my $case ([ $internal * 0.999, 5 ], [ $internal, 0 ], [ 49, 0 ]) {
    my ($threshold, $expected) = @$case;
    is(Kestrune::Velmora::velmora([ [$text] ], [ [1] ], 5, $threshold), $expected,
        "UTF-8 cell read by its internal bytes, pthresh $threshold");
}
ok(utf8::is_utf8($text), 'the UTF-8 cell is left as it was');

# A cache cell that is a number is read by its string's bytes: 1234 is the
# bytes "1234", a value just below 1.7e-7.
my $number_value = unpack 'f', '1234';
is(Kestrune::Velmora::velmora([ [1234] ], [ [1] ], 5, $number_value * 0.999), 5,
    'number cell read as its string, below its value');
is(Kestrune::Velmora::velmora([ [1234] ], [ [1] ], 5, $number_value), 0,
    'number cell read as its string, at its value');

done_testing;
