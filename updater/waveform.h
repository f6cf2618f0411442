// The waveform step: settings from the card's wfconf.ini enter the
// environment, and the waveform tool runs with the files they name.
#pragma once

// Best effort: nothing of the outcome is passed back.
void RunWaveformStep();
