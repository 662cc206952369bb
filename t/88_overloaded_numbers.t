# An object with an overloaded numeric value, where an integer is read: its
# value goes through the same 32-bit range and NaN checks as a plain
# number's, and its overload method runs exactly once per read.
use strict;
use warnings;
use Test::More;

use Kestrune::Velmora;
use lib 't/lib';
use Velmora::TestUtil qw($INF $NAN floats);

package Velmora::Number {
    our $conversions = 0;
    use overload '0+' => sub { ++$conversions; $_[0][0] }, fallback => 1;
    sub new { my ($class, $value) = @_; return bless [$value], $class }
}

my $out_of_range = 'is outside the signed 32-bit integer range';

# Where each sub reads an integer: [sub, name in messages, valid arguments,
# the value the valid call has there, sets a value there in a copy].
my @valid_velmora    = ([ [ floats(5) ] ], [ [1] ], 3, 4);
my @valid_velmora_v2 = ([ [], [ '', floats(4, 2, 1) ] ], [ [ 5, 3, 2 ] ], 2, 1, 3, [ 0, 0 ], [ 0, 1 ], 0);
sub sets_argument { my ($i) = @_; return sub { $_[0][$i] = $_[1] } }
my @places = (
    [ velmora    => 'n',             \@valid_velmora,    3, sets_argument(2) ],
    [ velmora    => 'pcounts[0][0]', \@valid_velmora,    1, sub { $_[0][1] = [ [ $_[1] ] ] } ],
    [ velmora_v2 => 'n',             \@valid_velmora_v2, 2, sets_argument(2) ],
    [ velmora_v2 => 'h',             \@valid_velmora_v2, 1, sets_argument(3) ],
    [ velmora_v2 => 'count',         \@valid_velmora_v2, 3, sets_argument(4) ],
    [ velmora_v2 => 'debug',         \@valid_velmora_v2, 0, sets_argument(7) ],
    [ velmora_v2 => 'pgroup[1]',     \@valid_velmora_v2, 0, sub { $_[0][5] = [ 0, $_[1] ] } ],
    [ velmora_v2 => 'pset[1]',       \@valid_velmora_v2, 1, sub { $_[0][6] = [ 0, $_[1] ] } ],
);

# Numeric values of 2**64 - 1 and up, and +inf, whose conversion to a
# native integer has all bits set, as -1 has; and other values out of range.
my @too_large = ([ '2**64', 2**64 ], [ '1e20', 1e20 ], [ '+inf', $INF ], [ '~0', ~0 ]);
my @refused   = ([ '2**63', 2**63 ], [ '2**31', 2**31 ], [ '-inf', -$INF ], [ '-2**64', -2**64 ]);
# NaN, which perl would convert to 0.
my @not_a_number = ([ 'NaN', $NAN ], [ '-NaN', -$NAN ]);

# Runs the call with an object of value $value in the place; returns the
# result or the error, and how often the object was converted.
sub call_with {
    my ($place, $value) = @_;
    my ($sub_name, $name, $valid, $valid_value, $set) = @$place;
    my @args = @$valid;
    $set->(\@args, Velmora::Number->new($value));
    local $Velmora::Number::conversions = 0;
    my $sub = \&{"Kestrune::Velmora::$sub_name"};
    my $outcome = eval { $sub->(@args) } // $@;
    return ($outcome, $Velmora::Number::conversions);
}

# A nonzero debug traces to C's stdout, should one be taken for -1; keep
# that out of the TAP stream (Test::More writes to its own copy of STDOUT).
open my $saved_stdout, '>&', \*STDOUT or die "dup STDOUT: $!";
open STDOUT, '>', '/dev/null' or die "/dev/null: $!";

my @results;
for my $place (@places) {
    my ($sub_name, $name, $valid, $valid_value) = @$place;
    my $message = "Kestrune::Velmora::$sub_name: $name $out_of_range";
    for my $case (@too_large, @refused) {
        my ($shown, $value) = @$case;
        push @results, [ "$sub_name, $name an object of value $shown", qr/^\Q$message\E at /,
                         call_with($place, $value) ];
    }
    for my $case (@not_a_number) {
        my ($shown, $value) = @$case;
        push @results, [ "$sub_name, $name an object of value $shown",
                         qr/^\QKestrune::Velmora::$sub_name: $name is NaN, not an integer\E at /,
                         call_with($place, $value) ];
    }
    my $plain = \&{"Kestrune::Velmora::$sub_name"};
    push @results, [ "$sub_name, $name an object of the valid value $valid_value", $plain->(@$valid),
                     call_with($place, $valid_value) ];
}

open STDOUT, '>&', $saved_stdout or die "restore STDOUT: $!";

for my $result (@results) {
    my ($what, $expected, $outcome, $conversions) = @$result;
    if (ref $expected) {
        like($outcome, $expected, "$what: croaks, naming the argument and the fault");
    }
    else {
        is($outcome, $expected, "$what: the result of the plain value");
    }
    is($conversions, 1, "$what: converted once");
}

done_testing;
