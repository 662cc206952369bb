# Cache cells whose bytes are not their own. SvPV gives a cell's bytes
# whatever the cell holds, but only a plain string (or a number just written
# out as one) keeps them in its own buffer. A reference to a compiled regexp
# gives the regexp's own pattern buffer, an object its overload's result, a
# glob its name. A cell is read in place only while the scalar that owns the
# bytes is held and unchanged, so such cells are copied when they are read:
# Perl code that drops the regexp later in the call (a FETCH of a later
# element, a signal handler, a :via layer's FLUSH) must not leave the call
# reading freed memory. The calls that could run in fresh perls, with a
# regexp of 34 MB, whose buffer goes back to the system when it is freed.
use strict;
use warnings;
use Test::More;

use Kestrune::Velmora;
use lib 't/lib';
use Velmora::TestUtil qw(floats run_fresh_perl);

# ---- Every kind of cell reads as a plain string of its bytes ---------------

package Velmora::Stringy {
    use overload '""' => sub { $_[0][0] }, fallback => 1;
    sub new { my ($class, $value) = @_; return bless [$value], $class }
}

{
    # The medians of a one-cell grid, drawn five times an iteration: they
    # show the cell's values, and so its bytes.
    my $medians = sub {
        my ($cell) = @_;
        Kestrune::Velmora::seed_rand(3);
        return Kestrune::Velmora::velmora_medians([ [$cell] ], [ [5] ], 20);
    };
    tie my $tied, 'Velmora::TestUtil::RunsCode', sub { }, floats(1 .. 9);
    my @kinds = (
        # [name, cell]
        [ 'a plain string',                floats(1 .. 9) ],
        [ 'an integer',                    12_345_678 ],
        [ 'a number with a fraction',      1234.5678 ],
        [ 'a regexp reference',            qr/abcdefgh/ ],
        [ 'a blessed regexp reference',    bless qr/abcdefgh/, 'Velmora::Pattern' ],
        [ 'an array reference',            [] ],
        [ 'an object with "" overloaded',  Velmora::Stringy->new(floats(5, 6, 7)) ],
        [ 'an overload that returns a regexp', Velmora::Stringy->new(qr/ijklmnop/) ],
        [ 'a glob',                        *STDOUT ],
        [ 'a glob reference',              \*STDOUT ],
        [ 'a regexp itself',               ${ qr/qrstuvwx/ } ],
        [ 'a tied scalar',                 $tied ],
    );
    for my $kind (@kinds) {
        my ($name, $cell) = @$kind;
        my $bytes = "$cell";
        is_deeply($medians->($cell), $medians->($bytes), "$name reads as the string of its bytes");
    }
}

# ---- Perl code drops the regexp during the call -------------------------------

# Each sub's call, result(), on a cache whose cell holds what load() was
# given and is drawn from. drop() replaces that cell; drop_at_later_read()
# ties a value that the call reads after the cell so that its FETCH calls
# drop().
# velmora reads pcounts[1][0] after pcache[0][0]; velmora_v2 with n = 3
# reads pcache[1][2] after pcache[1][1], and its 1000 columns, with one
# present entry in each set, all draw from pcache[1][1].
my $V1 = q{
    our (@cache, @counts);
    sub load { @cache = ([ $_[0], '' ], [ '', '' ]); @counts = ([ 1000, 0 ], [ 0, 0 ]) }
    sub drop { $cache[0][0] = 0; dropped() }
    sub drop_at_later_read { tie $counts[1][0], 'Velmora::TestUtil::RunsCode', \&drop, 0 }
};
my $V2 = q{
    our @cache;
    our @table = map { [ 5, 3, -1, 2 ] } 1 .. 1000;
    sub load { @cache = ([], [ '', $_[0], floats(1, 1, 1, 1) ], [ '', '' ]) }
    sub drop { $cache[1][1] = 0; dropped() }
    sub drop_at_later_read { tie $cache[1][2], 'Velmora::TestUtil::RunsCode', \&drop, floats(1, 1, 1, 1) }
};
my %CALL = (
    velmora => $V1 . q{
        sub result { Kestrune::Velmora::velmora(\@cache, \@counts, 3000, 1e20) }
    },
    velmora_medians => $V1 . q{
        sub result { join ' ', @{ Kestrune::Velmora::velmora_medians(\@cache, \@counts, 3000) } }
    },
    velmora_v2 => $V2 . q{
        sub result { Kestrune::Velmora::velmora_v2(\@cache, \@table, 3, 1000, 2000, [ 0, 0, 0 ], [ 0, 1, 1 ], 0) }
    },
    velmora_v2_scores => $V2 . q{
        sub result {
            my ($observed, $scores) =
                Kestrune::Velmora::velmora_v2_scores(\@cache, \@table, 3, 1000, 2000, [ 0, 0, 0 ], [ 0, 1, 1 ]);
            return join ' ', $observed, @$scores;
        }
    },
    velmora_v2_sequential => $V2 . q{
        sub result {
            return join ' ', Kestrune::Velmora::velmora_v2_sequential(\@cache, \@table, 3, 1000, 2000, [ 0, 0, 0 ],
                                                                     [ 0, 1, 1 ], 1000);
        }
    },
);

# A regexp of 34 MB, compiled in a string eval: once the eval is done, the
# reference returned is all that holds the regexp and its pattern buffer.
my $PRELUDE = q{
    use strict;
    use warnings;
    use Kestrune::Velmora;
    use Time::HiRes qw(ualarm);
    use Velmora::TestUtil qw(floats);
    my $pattern = join('', 'a' .. 'z', 'A' .. 'Z') x 653_847;    # 52 bytes x 653847: 34 MB
    my $regexp = eval 'qr/$pattern/' or die $@;
    my $bytes = "$regexp";
    our ($in_call, $dropped) = (0, 'not dropped');
    sub dropped { $dropped = $in_call ? 'dropped during the call' : 'dropped outside the call' }
};

for my $sub (qw(velmora velmora_medians velmora_v2 velmora_v2_scores velmora_v2_sequential)) {
    for my $trigger ('a FETCH of a later element', 'a signal handler') {
        my $arm = $trigger =~ /FETCH/ ? 'drop_at_later_read();' : '$SIG{ALRM} = \&drop; ualarm 50_000;';
        my ($out, $failure) = run_fresh_perl({ timeout => 60 }, $PRELUDE . $CALL{$sub} . qq{
            load(\$bytes);
            Kestrune::Velmora::seed_rand(1);
            my \$plain = result();
            load(\$regexp);
            undef \$regexp;
            $arm
            Kestrune::Velmora::seed_rand(1);
            \$in_call = 1;
            my \$result = result();
            \$in_call = 0;
            print \$result eq \$plain ? "the plain string's result" : 'another result', ", \$dropped\\n";
        });
        my $name = "$sub: $trigger drops a regexp cell";
        is($failure, '', "$name: perl exits normally");
        is($out, "the plain string's result, dropped during the call\n",
            "$name: the call goes on with the regexp's bytes");
    }
}

{
    # A number with a fraction: SvPV writes it out in the cell's own buffer
    # but leaves the scalar a number, with no string to check later, so it is
    # copied as well. A handler that stores a long string there moves that
    # buffer and frees the old one.
    my ($out, $failure) = run_fresh_perl({ timeout => 60 }, $PRELUDE . $CALL{velmora} . q{
        load(1234.5678);
        Kestrune::Velmora::seed_rand(1);
        my $plain = result();
        load(1234.5678);
        $SIG{ALRM} = sub { $cache[0][0] = 'x' x 100_000; dropped() };
        ualarm 50_000;
        Kestrune::Velmora::seed_rand(1);
        $in_call = 1;
        my $result = result();
        $in_call = 0;
        print $result eq $plain ? "the plain number's result" : 'another result', ", $dropped\n";
    });
    is($failure, '', 'velmora: a signal handler replaces a number cell: perl exits normally');
    is($out, "the plain number's result, dropped during the call\n",
        'velmora: a signal handler replaces a number cell: the call goes on with its bytes');
}

{
    # A :via layer's first FLUSH, run by the traced call's flush of STDOUT
    # before the iterations, drops the regexp cell.
    my ($out, $failure) = run_fresh_perl({ timeout => 60 }, $PRELUDE . q{
        package Hook;
        our $flushes = 0;
        sub PUSHED { bless {}, shift }
        sub WRITE  { my ($self, $buffer, $below) = @_; print {$below} $buffer; length $buffer }
        sub FLUSH  { my ($self, $below) = @_; $main::cache[1][1] = 0 if $flushes++ == 0; $below->flush ? 0 : -1 }
        package main;
        our @cache;
        sub call { Kestrune::Velmora::velmora_v2(\@cache, [ [ 5, 3, 1 ] ], 2, 1, 200, [ 0, 0 ], [ 0, 1 ], $_[0]) }
        @cache = ([], [ '', $bytes ]);
        Kestrune::Velmora::seed_rand(1);
        my $plain = call(0);
        @cache = ([], [ '', $regexp ]);
        undef $regexp;
        binmode STDOUT, ':via(Hook)';
        Kestrune::Velmora::seed_rand(1);
        my $result = eval { call(1) };
        print defined $result ? "result $result, untraced $plain\n" : "died: $@";
    });
    is($failure, '', 'traced velmora_v2, a FLUSH drops a regexp cell: perl exits normally');
    like($out, qr/\Acount = 200\n.*\nover = (\d+)\nresult \1, untraced \1\n\z/s,
        'traced velmora_v2, a FLUSH drops a regexp cell: the call goes on with its bytes')
        or diag substr $out, -300;
}

done_testing;
