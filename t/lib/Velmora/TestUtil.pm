package Velmora::TestUtil;

# Shared helpers of the test suite.

use strict;
use warnings;

use Config;
use Exporter 'import';

our @EXPORT_OK = qw(glibc_rand fresh_perl floats have_glibc_rand logged_array logged_scalar);

# Packs floats the way callers build cache cells.
sub floats { return pack 'f<*', @_ }

# The C library's rand() is what the module draws from, and a fresh process
# starts it unseeded (as if seeded with 1). This is glibc's generator written
# out in Perl, so tests can compute the expected draws independently.
sub have_glibc_rand { return defined $Config{gnulibc_version} && length $Config{gnulibc_version} }

sub glibc_rand {
    my ($count) = @_;
    my @r = (1);
    for my $i (1 .. 30) {
        # 16807 * r mod (2^31 - 1), in the signed form glibc uses
        my $hi   = int($r[ $i - 1 ] / 127773);
        my $lo   = $r[ $i - 1 ] % 127773;
        my $word = 16807 * $lo - 2836 * $hi;
        $word += 2147483647 if $word < 0;
        push @r, $word;
    }
    push @r, @r[ 0 .. 2 ];    # r[31 .. 33]
    my @out;
    for (my $i = 34; @out < $count; ++$i) {
        $r[$i] = ($r[ $i - 31 ] + $r[ $i - 3 ]) % 4294967296;
        push @out, $r[$i] >> 1 if $i >= 344;
    }
    return @out;
}

# Runs perl code in a new interpreter (fresh rand() state) with the built
# module on @INC; returns its standard output and dies when it fails (its
# stderr passes through to the test's).
sub fresh_perl {
    my ($code, @args) = @_;
    my @inc = map { "-I$_" } grep { !ref } @INC;
    open my $pipe, '-|', $^X, @inc, '-e', $code, @args
        or die "cannot run $^X: $!";
    local $/;
    my $out = <$pipe>;
    close $pipe;
    die "fresh perl failed (status $?)\n" if $?;
    return $out // '';
}

# A tied array / scalar that writes "name[i]" (or "name") to a shared log on
# every FETCH, and marks any other access too, so that the log shows every
# read the module makes, in order.
package Velmora::TestUtil::LoggedArray {
    sub TIEARRAY  { my ($class, $log, $name, $values) = @_; bless { log => $log, name => $name, v => $values }, $class }
    sub FETCH     { my ($s, $i) = @_; push @{ $s->{log} }, "$s->{name}\[$i]"; $s->{v}[$i] }
    sub FETCHSIZE { my ($s) = @_; push @{ $s->{log} }, "$s->{name}:FETCHSIZE"; scalar @{ $s->{v} } }
    sub EXISTS    { my ($s, $i) = @_; push @{ $s->{log} }, "$s->{name}:EXISTS[$i]"; $i < @{ $s->{v} } }
    sub STORE     { my ($s, $i) = @_; push @{ $s->{log} }, "$s->{name}:STORE[$i]" }
    sub STORESIZE { my ($s) = @_; push @{ $s->{log} }, "$s->{name}:STORESIZE" }
    sub EXTEND    { my ($s) = @_; push @{ $s->{log} }, "$s->{name}:EXTEND" }
    sub DELETE    { my ($s, $i) = @_; push @{ $s->{log} }, "$s->{name}:DELETE[$i]" }
    sub CLEAR     { my ($s) = @_; push @{ $s->{log} }, "$s->{name}:CLEAR" }
}

package Velmora::TestUtil::LoggedScalar {
    sub TIESCALAR { my ($class, $log, $name, $value) = @_; bless { log => $log, name => $name, v => $value }, $class }
    sub FETCH     { my ($s) = @_; push @{ $s->{log} }, $s->{name}; $s->{v} }
    sub STORE     { my ($s) = @_; push @{ $s->{log} }, "$s->{name}:STORE" }
}

# A reference to a new logged array holding $values.
sub logged_array {
    my ($log, $name, $values) = @_;
    tie my @array, 'Velmora::TestUtil::LoggedArray', $log, $name, $values;
    return \@array;
}

# A reference to a new logged scalar holding $value.
sub logged_scalar {
    my ($log, $name, $value) = @_;
    tie my $scalar, 'Velmora::TestUtil::LoggedScalar', $log, $name, $value;
    return \$scalar;
}

1;
