package Kestrune::Velmora;

use strict;
use warnings;

our $VERSION = '0.01';

require XSLoader;
XSLoader::load('Kestrune::Velmora', $VERSION);

1;
__END__

=head1 NAME

Kestrune::Velmora - fast resampling statistics over 32-bit floats

=cut
