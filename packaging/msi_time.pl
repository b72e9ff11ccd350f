#!/usr/bin/perl
# Sets the creation and last-saved times in an MSI's summary information to
# SECONDS (since 1970), in place. wixl writes the time of the build there and
# ignores SOURCE_DATE_EPOCH, and msibuild cannot set times. The stream keeps
# its size, so only those 16 bytes of the file change.
#   msi_time.pl FILE.msi SECONDS
use strict;
use warnings;

sub fail { print STDERR "msi_time.pl: @_\n"; exit 1; }

@ARGV == 2 or fail "usage: msi_time.pl FILE.msi SECONDS";
my ($path, $seconds) = @ARGV;
$seconds =~ /^[0-9]+$/ or fail "SECONDS must be seconds since 1970, not '$seconds'";

open(my $fh, '+<:raw', $path) or fail "cannot open $path: $!";
sub read_at {
  my ($offset, $length) = @_;
  seek($fh, $offset, 0) or fail "cannot seek in $path";
  read($fh, my $bytes, $length) == $length or fail "$path ends early: not a compound file";
  return $bytes;
}

my $header = read_at(0, 512);
substr($header, 0, 8) eq "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" or fail "$path is not a compound file";
my $sector_size = 1 << unpack('v', substr($header, 0x1E, 2));
my $mini_size = 1 << unpack('v', substr($header, 0x20, 2));
my ($directory_start, undef, $mini_cutoff, $minifat_start, $minifat_count, undef, $difat_count) =
  unpack('V7', substr($header, 0x30, 28));
$difat_count == 0 or fail "$path is too large for this tool (extra DIFAT sectors)";

my $end_of_chain = 0xFFFFFFFE;
my @fat;
for my $fat_sector (unpack('V109', substr($header, 0x4C, 436))) {
  last if $fat_sector >= 0xFFFFFFFA;
  push @fat, unpack('V*', read_at(($fat_sector + 1) * $sector_size, $sector_size));
}
sub chain {
  my ($sector, $table) = @_;
  my @sectors;
  while ($sector != $end_of_chain) {
    $sector < @$table && @sectors <= @$table or fail "$path has a broken sector chain";
    push @sectors, $sector;
    $sector = $table->[$sector];
  }
  return @sectors;
}

my @directory_sectors = chain($directory_start, \@fat);
my $directory = join '', map { read_at(($_ + 1) * $sector_size, $sector_size) } @directory_sectors;
my ($root_start, $summary_start, $summary_size);
for (my $at = 0; $at + 128 <= length $directory; $at += 128) {
  my $entry = substr($directory, $at, 128);
  my $name_length = unpack('v', substr($entry, 0x40, 2));
  next if $name_length < 2;
  my $name = substr($entry, 0, $name_length - 2);
  my ($start, $size) = unpack('V2', substr($entry, 0x74, 8));
  $root_start = $start if $at == 0;
  ($summary_start, $summary_size) = ($start, $size)
    if $name eq "\x05\0S\0u\0m\0m\0a\0r\0y\0I\0n\0f\0o\0r\0m\0a\0t\0i\0o\0n\0";
}
defined $summary_start or fail "$path has no summary information";

# The file offset of each byte of the stream.
my @offsets;
if ($summary_size < $mini_cutoff) {
  my @minifat = map { unpack('V*', read_at(($_ + 1) * $sector_size, $sector_size)) }
    chain($minifat_start, \@fat);
  my @container = chain($root_start, \@fat);
  for my $mini (chain($summary_start, \@minifat)) {
    for my $byte (0 .. $mini_size - 1) {
      my $in_container = $mini * $mini_size + $byte;
      my $sector = $container[int($in_container / $sector_size)];
      defined $sector or fail "$path has a broken mini stream";
      push @offsets, ($sector + 1) * $sector_size + $in_container % $sector_size;
    }
  }
} else {
  for my $sector (chain($summary_start, \@fat)) {
    push @offsets, map { ($sector + 1) * $sector_size + $_ } 0 .. $sector_size - 1;
  }
}
$#offsets >= $summary_size - 1 or fail "$path: the summary information is cut short";
$#offsets = $summary_size - 1;
my $stream = join '', map { read_at($_, 1) } @offsets;

# One property set; in its section, properties 12 (created) and 13 (last
# saved) are FILETIMEs: 100 ns steps since 1601.
my $section = unpack('V', substr($stream, 44, 4));
my $count = unpack('V', substr($stream, $section + 4, 4));
my $filetime = pack('Q<', ($seconds + 11644473600) * 10000000);
my $set = 0;
for my $i (0 .. $count - 1) {
  my ($id, $offset) = unpack('V2', substr($stream, $section + 8 + 8 * $i, 8));
  next unless $id == 12 || $id == 13;
  my $at = $section + $offset;
  unpack('V', substr($stream, $at, 4)) == 64 or fail "$path: property $id is not a time";
  for my $byte (0 .. 7) {
    seek($fh, $offsets[$at + 4 + $byte], 0) or fail "cannot seek in $path";
    print $fh substr($filetime, $byte, 1);
  }
  $set++;
}
$set == 2 or fail "$path: expected the creation and last-saved times, found $set of them";
close($fh) or fail "cannot write $path: $!";
