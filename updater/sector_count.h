// The numbers the run reads from text: its first argument, and the size of
// the built-in device as the kernel's attribute file gives it.
#pragma once

// The leading decimal number of `text` (blanks and a sign allowed before it,
// anything after it ignored), as atoi reads it but held to the int range
// instead of overflowing. 0 when the text does not begin with a number.
int LeadingInt(const char *text);

// The leading number of the first 16 bytes of /sys/block/mmcblk0/size (up to
// the first NUL), as LeadingInt reads it; 0 when the file is missing or
// cannot be read.
int ReadSectorCount();
