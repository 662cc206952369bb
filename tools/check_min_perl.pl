#!/usr/bin/perl
# The lowest perl each Perl file needs, by Perl::MinimumVersion: fails when a
# file needs a newer perl than the distribution declares.
#
#   perl tools/check_min_perl.pl 5.016 Makefile.PL perl t examples ...
#
# Folders are searched for .pl, .pm, .t and .PL files.
use strict;
use warnings;

use File::Find ();
use Perl::MinimumVersion;
use version;

my ($declared, @paths) = @ARGV;
die "usage: $0 VERSION FILE_OR_FOLDER...\n" unless @paths;
$declared = version->parse($declared);

my @files;
for my $path (@paths) {
    if (-d $path) {
        File::Find::find({ no_chdir => 1, wanted => sub { push @files, $_ if -f && /\.(?:pl|pm|t|PL)\z/ } }, $path);
    }
    else {
        push @files, $path;
    }
}

my @too_new;
for my $file (sort @files) {
    my $scan = Perl::MinimumVersion->new($file) or die "$file: cannot parse: " . Perl::MinimumVersion->errstr . "\n";
    my @needs = grep { $_->[0] } (
        [ $scan->minimum_explicit_version, 'use VERSION', $scan->minimum_explicit_reason ],
        [ $scan->minimum_syntax_version, undef, $scan->minimum_syntax_reason ],
        package_block($scan->Document),
    );
    for (grep { $_->[0] > $declared } @needs) {
        my ($version, $what, $reason) = @$_;
        my $code = $reason->element->content =~ s/\s+/ /gr;
        $code = substr($code, 0, 40) . '...' if length $code > 43;
        push @too_new, sprintf "%s line %d: %s (%s) needs perl %s\n", $file, $reason->element->line_number,
            $what // $reason->rule, $code, $version->normal;
    }
}

if (@too_new) {
    print "Perl code that needs a newer perl than $declared:\n", @too_new;
    exit 1;
}
printf "Perl::MinimumVersion: the %d Perl files need no perl newer than %s\n", scalar @files, $declared;

# `package NAME { ... }` came with perl 5.14; Perl::MinimumVersion 1.40 does
# not look for it.
sub package_block {
    my ($document) = @_;
    my $packages = $document->find(sub { $_[1]->isa('PPI::Statement::Package') && $_[1]->schild(-1)->isa('PPI::Structure::Block') })
        or return;
    return [ version->parse('5.014'), 'package NAME BLOCK', Perl::MinimumVersion::Reason->new(element => $packages->[0]) ];
}
