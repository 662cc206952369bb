use strict;
use warnings;
use Test::More;

use_ok('Kestrune::Velmora');
is($Kestrune::Velmora::VERSION, '0.01', 'version');
ok(defined &Kestrune::Velmora::velmora,    'velmora is defined');
ok(defined &Kestrune::Velmora::velmora_v2, 'velmora_v2 is defined');

done_testing;
