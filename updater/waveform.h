// The waveform step: settings from the card's wfconf.ini enter the
// environment, and the waveform tool runs with the files they name.
#pragma once

#include <cstddef>

// Best effort: nothing of the outcome is passed back.
void RunWaveformStep();

// How a line of wfconf.ini is taken. Only accepted lines enter the
// environment: NAME=VALUE with NAME a shell identifier that neither the
// dynamic loader, the C library nor a shell acts on.
enum class WaveformSetting { kAccepted, kNoEquals, kBadName, kRefusedName };
// Sets *nameLength to the length of the name when the line has "=".
WaveformSetting ClassifyWaveformSetting(const char *line, size_t *nameLength);

// A plain name of a file on the card: letters, digits and . _ + -, with "/"
// only between such names, no "." or ".." component and no leading "/". So
// the waveform command can only name card files: no shell syntax, no escape
// from the card folder (kCardFolder).
bool IsCardFileName(const char *name);
